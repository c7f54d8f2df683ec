#include "platform/memory.h"

#include <windows.h>
#include <psapi.h>

#include "platform/windows/win.h"

namespace kv::platform {

std::size_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
  return pmc.WorkingSetSize;
}

void ReleaseFreeMemory() {
  ::HeapCompact(::GetProcessHeap(), 0);
  _heapmin();
}

}  // namespace kv::platform
