#include "platform/descriptors.h"

#include "platform/windows/win.h"

namespace kv::platform {

// Windows has no per-process limit of handles worth raising (16 million per process).
std::uint64_t RaiseDescriptorLimit() { return DescriptorLimit(); }
std::uint64_t DescriptorLimit() { return 16u << 20; }

std::optional<long> OpenDescriptors() {
  DWORD n = 0;
  // No process runs without handles: a count of none is a system that does not keep it (Wine).
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &n) || n == 0) return std::nullopt;
  return static_cast<long>(n);
}

}  // namespace kv::platform
