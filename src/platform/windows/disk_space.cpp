#include "platform/disk_space.h"

#include "platform/windows/win.h"

namespace kv::platform {

Result<std::uint64_t> FreeDiskBytes(const std::string& path) {
  ULARGE_INTEGER available{}, total{}, free{};
  // The caller's share: quotas count, as they do for the caller's writes.
  if (!::GetDiskFreeSpaceExW(win::WidePath(path).c_str(), &available, &total, &free)) {
    return Fail(win::LastError("free space of " + path));
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace kv::platform
