#include "platform/java.h"

#include <sys/utsname.h>

#include <string_view>

namespace kv::platform {

std::string JavaExecutableName() { return "java"; }

std::string JavaHomeDir() {
  const char* home = std::getenv("JAVA_HOME");
  return home != nullptr ? home : "";
}

std::vector<std::string> JavaSystemRoots() {
  return {"/usr/lib/jvm", "/usr/lib64/jvm", "/usr/java", "/opt/java", "/opt/jdk"};
}

JavaDownloadTarget JavaDownloadPlatform() {
  std::string arch = "x64";
  struct utsname u {};
  if (::uname(&u) == 0) {
    std::string_view m = u.machine;
    if (m == "aarch64" || m == "arm64") arch = "aarch64";
  }
  return {"linux", arch, "tar.gz"};
}

}  // namespace kv::platform
