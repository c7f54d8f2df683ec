// The environment of a child program: the program's own variables stay with the program.
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "platform/folders.h"
#include "platform/spawn.h"

namespace kv::platform {

namespace {

bool childEnvStartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

bool isThisProgram(const std::string& program) {
  auto self = ExecutablePath();
  return self && !program.empty() && *self == program;
}

}  // namespace

bool IsProgramOnlyVariable(std::string_view name) {
  for (std::string_view secret : {"CURSEFORGE_API_KEY", "STEAM_WEB_API_KEY", "GLITCHTIP_DSN"}) {
    if (base::EqualFold(name, secret)) return true;
  }
  return childEnvStartsWithFold(name, "KESTROVA_") || childEnvStartsWithFold(name, "KV_");
}

std::vector<std::string> WithoutProgramVariables(std::vector<std::string> env) {
  // Windows keeps per-drive folders in entries whose name begins with "=", so the name ends
  // at the first "=" after the first character.
  std::erase_if(env, [](const std::string& entry) {
    size_t eq = entry.find('=', 1);
    return IsProgramOnlyVariable(std::string_view(entry).substr(0, eq));
  });
  return env;
}

std::vector<std::string> ChildEnvironment(const Command& cmd) {
  std::vector<std::string> own = CurrentEnvironment();
  if (cmd.program_variables || isThisProgram(cmd.program)) return cmd.env ? *cmd.env : own;
  if (!cmd.env) return WithoutProgramVariables(std::move(own));
  // An entry the caller set for this child on purpose (the folder picker's start folder) stays;
  // one passed on from the program's own environment does not.
  std::set<std::string> inherited;
  for (auto& entry : own) {
    size_t eq = entry.find('=', 1);
    if (IsProgramOnlyVariable(std::string_view(entry).substr(0, eq))) {
      inherited.insert(std::move(entry));
    }
  }
  std::vector<std::string> env = *cmd.env;
  std::erase_if(env, [&](const std::string& entry) { return inherited.contains(entry); });
  return env;
}

}  // namespace kv::platform
