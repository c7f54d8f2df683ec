// The command line: dispatch of the first argument to a run mode.
#pragma once

#include <string>
#include <vector>

#include "base/version.h"

namespace kv::cli {

using Args = std::vector<std::string>;

// Runs the program and returns its exit code.
int Main(const Args& args);

std::string UsageText();
// The word error reporting is started with for this command line.
std::string ReportModeWord(const Args& args);

// Each mode returns the process's exit code.
int RunTUI();
int RunDaemon();
int RunService(const Args& rest);
int RunUninstall(const Args& rest);
int RunDiag(const Args& rest);
int RunUpdate(const Args& rest);

}  // namespace kv::cli
