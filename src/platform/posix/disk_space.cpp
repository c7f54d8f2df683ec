#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace kv::platform {

Result<std::uint64_t> FreeDiskBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    return Fail(Error::FromErrno("free space of " + path, errno));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace kv::platform
