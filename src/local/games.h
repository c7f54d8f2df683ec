// The server runtime's rules per game: how a server stops, which Java it needs, what a start
// does to its folder first, how the program starts it when not through its start script, what
// watches its output and how console commands reach it. The game catalogue says which rules a
// game follows; this is the work behind each of them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "games/catalogue.h"
#include "platform/spawn.h"

namespace kv::local {

class Manager;
class Process;

using CommandRoute = games::Commands;

// A start that does not go through the start script (txAdmin mode of an FX server).
struct DirectLaunch {
  platform::Command command;
  std::string process_name;  // recorded for the identity test
};

// What a start step works on.
struct StartStep {
  Process& process;
  Manager* manager;    // the record's owner; null for a record that stands alone
  std::string script;  // the start script; "" when a direct launch has none
};

struct GameRules {
  // Stop: the command written to the server (none: its tree is killed at once), whether its
  // standard input is closed after it, and the grace period before the tree kill.
  const char* stop_command = nullptr;
  bool close_stdin_after_stop = false;
  std::chrono::seconds stop_grace{60};

  // Java: the least major version the server needs (0: it needs none), and whether a Java
  // named by its start script is kept and every launch gets the Base64 mitigation check.
  int java_minimum = 0;
  bool java_launch_checks = false;

  // Start steps, each writing its own console lines. `prepare` runs before the command is
  // built, `before_launch` after the Java step; `after_failed_start` undoes what a start that
  // failed before its launch began.
  void (*prepare)(const StartStep& step) = nullptr;
  void (*before_launch)(const StartStep& step) = nullptr;
  void (*after_failed_start)(const StartStep& step) = nullptr;

  // A direct launch: whether the server asks for one, and the launch itself (nothing when it
  // cannot be made, after its console line; the start script then runs).
  bool (*wants_direct_launch)(const StartStep& step) = nullptr;
  std::optional<DirectLaunch> (*direct_launch)(Process& p) = nullptr;

  // Output of a run: drop a line repeated on the other stream, follow the game's own console
  // log, and look at each line before the console (true ends the run's tree, once per run).
  bool drop_cross_stream_repeats = false;
  bool follows_console_log = false;
  bool (*observe_line)(Process& p, const std::string& line) = nullptr;

  CommandRoute commands = CommandRoute::kStandardInput;
};

// The rules of a game slug (compared trimmed and in any case), else the default ones.
const GameRules& gameRules(std::string_view slug);

}  // namespace kv::local
