// What a server process inherits: the program's environment without what belongs to the
// program alone. A server may publish its environment (a PHP server's phpinfo page does), so
// the program's keys, tokens and own settings never reach it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::local {

// True for a variable name a server never sees: CURSEFORGE_API_KEY, STEAM_WEB_API_KEY,
// GLITCHTIP_DSN and every KESTROVA_* and KV_* variable, in any letter case (Windows names
// ignore case).
bool IsProgramOnlyVariable(std::string_view name);
// `env` ("NAME=value" entries) without the program-only variables, in its order.
std::vector<std::string> ServerEnvironment(std::vector<std::string> env);

}  // namespace kv::local
