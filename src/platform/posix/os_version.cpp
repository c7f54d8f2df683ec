#include "platform/os_version.h"

#include <sys/utsname.h>

namespace kv::platform {

std::string OperatingSystemVersion() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release;
}

}  // namespace kv::platform
