// Pinning processes to a subset of the PC's logical processors.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "platform/process_id.h"

namespace kv::platform {

// The number of logical processors of the PC (at least 1).
int LogicalProcessorCount();
// Sets the processor mask of one process, every one of its threads included.
Status SetProcessAffinityMask(ProcessId pid, std::uint64_t mask);
// The processor mask of a process's main thread.
Result<std::uint64_t> ProcessAffinityMask(ProcessId pid);

}  // namespace kv::platform
