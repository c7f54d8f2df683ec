// The processor-core limit of a server's processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kv::local {

class Process;

// The mask of the lowest min(cores, processors) logical processors (all 64 bits from 64 on).
std::uint64_t affinityMaskFor(int cores, int processors);
// Pins a process and its descendants to the first `cores` processors; nothing for cores <= 0.
Status ApplyCPUAffinity(int pid, int cores);
// Two attempts after a launch (after `first`, then `second` more), then one console line.
void applyAffinityAttempts(Process& p, const Context& ctx, int pid, int cores,
                           std::chrono::milliseconds first, std::chrono::milliseconds second);

}  // namespace kv::local
