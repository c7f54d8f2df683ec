// Garry's Mod and Rust start-script helpers: the srcds arguments (port, RCON password), the
// console-log switch and the follower of garrysmod/console.log, and Rust's query port.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace kv::local {

// The argument text of the script's srcds line, or "" (none, or shell characters in it).
std::string gmodArgumentsOf(std::string_view script);
// gmodArgumentsOf of the folder's start script ("" when unreadable).
std::string gmodArguments(const std::string& folder);
// The value of the last of `names` that carries one.
std::pair<std::string, bool> sourceOption(std::string_view args,
                                          std::initializer_list<std::string_view> names);
int gmodPort(const std::string& folder, int fallback);
// Adds -condebug to the srcds line of the script (which lies in the server folder) once.
Status ensureGmodConsoleLog(const std::string& script_path);
// Path of garrysmod/console.log in a server folder.
std::string gmodConsoleLogPath(const std::string& folder);
// The size of the server folder's console log; 0 when it is not a regular file.
std::int64_t gmodLogOffset(const std::string& folder);
// Follows the server folder's console log from `offset` until `stop` ends, then drains it;
// `poll` is the poll interval. A link or special file in its place is never read.
void tailGmodLog(const std::string& folder, std::int64_t offset, const Context& stop,
                 const std::function<void(const std::string&)>& sink,
                 std::chrono::milliseconds poll = std::chrono::milliseconds(300));
// Adds +server.queryport (game port + 2) to a Rust start script; the port added, or 0.
int ensureRustQueryPortIn(const std::string& game_slug, const std::string& script_path);

}  // namespace kv::local
