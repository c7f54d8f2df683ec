// The scheduler that the tests' program takes for KV_TEST_SCHEDULER=<file>: it registers
// nothing and appends one line per call to the file ("create <program> <args...>", "run",
// "query", "end", "delete", "enable", "disable"); its task's state is replayed from those lines.
// Its "run" starts the registered command detached, as the system would, with the output
// appended to "<file>.out".
#pragma once

#include <memory>
#include <string>

#include "platform/task_scheduler.h"

namespace kv::testing {

std::unique_ptr<platform::TaskScheduler> NewRecordingScheduler(std::string file);

}  // namespace kv::testing
