#include "local/server_env.h"

#include <algorithm>

#include "base/strings.h"

namespace kv::local {

namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

bool IsProgramOnlyVariable(std::string_view name) {
  for (std::string_view secret : {"CURSEFORGE_API_KEY", "STEAM_WEB_API_KEY", "GLITCHTIP_DSN"}) {
    if (base::EqualFold(name, secret)) return true;
  }
  return startsWithFold(name, "KESTROVA_") || startsWithFold(name, "KV_");
}

std::vector<std::string> ServerEnvironment(std::vector<std::string> env) {
  // Windows keeps per-drive folders in entries whose name begins with "=", so the name ends
  // at the first "=" after the first character.
  std::erase_if(env, [](const std::string& entry) {
    size_t eq = entry.find('=', 1);
    return IsProgramOnlyVariable(std::string_view(entry).substr(0, eq));
  });
  return env;
}

}  // namespace kv::local
