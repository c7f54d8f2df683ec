// The command line: dispatch of the first argument to a run mode.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/version.h"
#include "cli/environment.h"

namespace kv::cli {

using Args = std::vector<std::string>;

// What a program built on this library does once the environment is read and before the mode
// runs: the tests' own build of the program aims it at their stand-ins here. The shipped program
// passes none, so it has no such switches.
using Prepare = std::function<void(const Args& args, Environment& env)>;

// Runs the program and returns its exit code.
int Main(const Args& args, const Prepare& prepare);

// The whole program around Main: the crash handler, text in UTF-8 and the message catalogue first.
int RunProgram(int argc, char** argv, const Prepare& prepare);

std::string UsageText();
// The word error reporting is started with for this command line.
std::string ReportModeWord(const Args& args);

// Each mode returns the process's exit code; the environment was read once when the program
// started.
int RunTUI(const Environment& env);
int RunDaemon(const Environment& env);
int RunService(const Args& rest, const Environment& env);
int RunUninstall(const Args& rest, const Environment& env);
int RunDiag(const Args& rest, const Environment& env);
int RunUpdate(const Args& rest, const Environment& env);

}  // namespace kv::cli
