// Running the programs an update starts (the new program, the installer script's shell) with
// what they print shown to the user.
#pragma once

#include <ostream>

#include "base/error.h"
#include "platform/spawn.h"

namespace kv::update::detail {

// Runs `cmd` to its end with its output and errors copied to `out`; its exit code. A program
// it leaves running may hold the pipe open: the output ends with the child's exit.
Result<int> RunCopyingOutput(const platform::Command& cmd, std::ostream& out);

}  // namespace kv::update::detail
