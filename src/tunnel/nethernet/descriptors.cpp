#include "tunnel/nethernet/descriptors.h"

#include <filesystem>
#include <system_error>

#if defined(__linux__)
#include <sys/resource.h>
#endif

namespace kv::tunnel::nethernet {

std::optional<long> OpenDescriptors() {
#if defined(__linux__)
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  long n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n - 1;  // the listing's own descriptor
#else
  return std::nullopt;
#endif
}

std::optional<long> FreeDescriptors() {
#if defined(__linux__)
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  auto open = OpenDescriptors();
  if (!open) return std::nullopt;
  return static_cast<long>(lim.rlim_cur) - *open;
#else
  return std::nullopt;
#endif
}

}  // namespace kv::tunnel::nethernet
