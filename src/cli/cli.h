// The command line: dispatch of the first argument to a run mode.
#pragma once

#include <string>
#include <vector>

#include "base/version.h"
#include "cli/environment.h"

namespace kv::cli {

using Args = std::vector<std::string>;

// Runs the program and returns its exit code.
int Main(const Args& args);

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
