#include "platform/self_install.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/folders.h"

namespace kv::platform {

std::string ProgramFileName() { return "kestrova"; }

std::string ReleaseSystemName() { return "linux"; }

Result<std::string> ReleaseArch() {
  struct utsname u {};
  if (::uname(&u) != 0) return Fail(Error::FromErrno("uname", errno));
  std::string_view m = u.machine;
  if (m == "x86_64" || m == "amd64") return std::string("amd64");
  if (m == "aarch64" || m == "arm64") return std::string("arm64");
  return Fail("unsupported architecture: " + std::string(m));
}

Result<std::string> DefaultProgramDir() {
  namespace fs = std::filesystem;
  if (const char* v = std::getenv("LOCALAPPDATA"); v != nullptr && *v != '\0') {
    return (fs::path(v) / "Programs" / "kestrova").string();
  }
  if (const char* v = std::getenv("XDG_DATA_HOME"); v != nullptr && *v != '\0') {
    return (fs::path(v) / "kestrova").string();
  }
  auto home = HomeDir();
  if (home.empty()) return Fail("cannot find the home folder for the program");
  return (fs::path(home) / ".local" / "share" / "kestrova").string();
}

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

Status RemoveProgramFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(Error::FromErrno("remove " + path, errno));
  return Ok();
}

}  // namespace kv::platform
