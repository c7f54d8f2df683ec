#include "platform/memory.h"

#include <unistd.h>

#include <fstream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kv::platform {

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed memory in its arenas, and after large frees it raises its mmap threshold
  // so that later large blocks come from them too.
  malloc_trim(0);
#endif
}

}  // namespace kv::platform
