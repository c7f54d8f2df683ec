#include "platform/cachedir.h"

#include <cstdlib>
#include <filesystem>

#include "platform/folders.h"

namespace kv::platform {

namespace {
std::string cacheEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}
}  // namespace

std::string UserCacheDir() {
  if (auto v = cacheEnv("LOCALAPPDATA"); !v.empty()) return v;
  if (auto v = cacheEnv("XDG_CACHE_HOME"); !v.empty()) return v;
  auto home = HomeDir();
  if (home.empty()) return "";
  return home + "/.cache";
}

std::string TempDir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? "/tmp" : p.string();
}

}  // namespace kv::platform
