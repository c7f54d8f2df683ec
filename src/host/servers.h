// Small rules about one server that need no Host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::local {
class Process;
}

namespace kv::host {

// A path that is not blank and names a folder.
bool ServerFolderExists(const std::string& path);
// IPv4 or IPv6 text without a zone ("%eth0"): an address another machine can use.
bool IsIPAddress(std::string_view text);
// A decimal id of at least 1 (an optional sign allowed), or nothing.
std::optional<std::int64_t> ParseServerID(std::string_view text);
// A Steam game's start script follows the executable the Steam table names now; done before
// every start and restart.
void RefreshStartScript(local::Process& p);
// The power switch every front end goes through: "start" and "restart" refresh the start script
// first; "stop" stops. Any other action is an error.
Status RunPowerAction(local::Process& p, std::string_view action);
// A console command is one line: no CR or LF, which the server would read as several.
bool SingleLineCommand(std::string_view command);

}  // namespace kv::host
