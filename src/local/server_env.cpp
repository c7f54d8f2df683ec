#include "local/server_env.h"

#include "platform/spawn.h"

namespace kv::local {

bool IsProgramOnlyVariable(std::string_view name) { return platform::IsProgramOnlyVariable(name); }

std::vector<std::string> ServerEnvironment(std::vector<std::string> env) {
  return platform::WithoutProgramVariables(std::move(env));
}

}  // namespace kv::local
