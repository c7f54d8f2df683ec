#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/folders.h"

namespace kv::platform {

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

std::string FolderVariable(std::string_view name) { return env(std::string(name).c_str()); }

std::string HomeDir() {
  if (auto h = env("HOME"); !h.empty()) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

Result<std::string> AppDataDir() {
  if (auto a = env("APPDATA"); !a.empty()) return a;
  if (auto x = env("XDG_CONFIG_HOME"); !x.empty()) return x;
  auto home = HomeDir();
  if (home.empty()) return Fail("cannot find the home folder for the configuration");
  return (std::filesystem::path(home) / ".config").string();
}

Result<std::string> ConfigDir() {
  auto base = AppDataDir();
  if (!base) return base;
  return (std::filesystem::path(*base) / "kestrova").string();
}

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::FromErrno("executable path", ec.value()));
  auto resolved = std::filesystem::canonical(p, ec);
  return ec ? p.string() : resolved.string();
}

}  // namespace kv::platform
