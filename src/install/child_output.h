// Running a setup tool (npm, a framework starter) to its end while its output streams somewhere.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "platform/spawn.h"

namespace kv::install {

// Waits for `proc` to exit while its standard output goes to `sink` (on another thread); the
// end of `ctx` kills the child's whole tree. Returns the exit code. A grandchild that keeps the
// output open after the exit gets a few seconds, not the caller.
int RunToExit(const Context& ctx, platform::ChildProcess& proc,
              const std::function<void(std::string_view)>& sink);

}  // namespace kv::install
