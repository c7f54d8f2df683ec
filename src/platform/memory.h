// The process's heap.
#pragma once

#include <cstddef>

namespace kv::platform {

// The process's resident size in bytes; 0 where it cannot tell.
std::size_t ResidentBytes();
// Hands the free memory the allocator keeps back to the system, so that a burst (large request
// bodies, a console flood to browsers that stopped reading) does not stay in the process's
// resident size once it is over. Costs a walk of the heap.
void ReleaseFreeMemory();

}  // namespace kv::platform
