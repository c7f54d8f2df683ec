// The power actions of a server and the one switch that runs them, for every front end: the
// web panel, the terminal UI, the daemon's control channel, the schedule runner and the
// assistant.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace kv::local {
class Process;
}

namespace kv::host {

enum class PowerAction { kStart, kStop, kRestart, kKill };

// "start", "stop", "restart" or "kill" as they are written; nothing for any other text.
std::optional<PowerAction> ParsePowerAction(std::string_view text);
// The action's word, as ParsePowerAction reads it.
std::string_view PowerActionName(PowerAction action);

// Runs the action on the server's runtime record. A start and a restart first bring a Steam
// game's start script in line with the executable its table names now.
Status RunPowerAction(local::Process& p, PowerAction action);
// The same switch by the action's word (the schedule runner and the assistant name it so); any
// other word is an error.
Status RunPowerAction(local::Process& p, std::string_view action);

}  // namespace kv::host
