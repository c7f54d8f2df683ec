#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kv::platform {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed memory in its arenas, and after large frees it raises its mmap threshold
  // so that later large blocks come from them too.
  malloc_trim(0);
#endif
}

}  // namespace kv::platform
