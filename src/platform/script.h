// Start scripts: which kind this system runs and how.
#pragma once

#include <string>

#include "platform/spawn.h"

namespace kv::platform {

// Batch files (.bat, .cmd) run through cmd.exe; shell scripts (.sh) through bash.
enum class ScriptKind { Batch, Shell };

// The kind of start script this system runs.
ScriptKind NativeScriptKind();
// The command that runs the start script `script` (absolute) in the folder `dir` (absolute);
// an error where this system's script runner could not be given that path.
Result<Command> ScriptCommand(const std::string& script, const std::string& dir);
// The program that runs this system's start scripts, by its full path: cmd.exe (%ComSpec%) on
// Windows, bash here. A program is started by its path, never looked up by name.
std::string ScriptInterpreter();
// The process name of a running start script, as PIDAliveWithName looks for it.
std::string ScriptProcessName();

}  // namespace kv::platform
