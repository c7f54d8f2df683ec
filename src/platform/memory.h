// The process's heap.
#pragma once

namespace kv::platform {

// Hands the free memory the allocator still keeps back to the system, so that a burst (large
// request bodies, a console flood to browsers that stopped reading) does not stay in the
// process's resident size once it is over. Costs a walk of the heap; call it after a burst.
void ReleaseFreeMemory();

}  // namespace kv::platform
