#include "platform/host.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace kv::platform {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return std::string(buf, ::strnlen(buf, sizeof(buf)));
}

std::string OperatingSystemName() {
  utsname u{};
  if (::uname(&u) != 0 || u.sysname[0] == '\0') return "Linux";
  return u.sysname;
}

}  // namespace kv::platform
