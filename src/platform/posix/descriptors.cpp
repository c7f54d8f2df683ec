#include "platform/descriptors.h"

#include <sys/resource.h>

#include <filesystem>
#include <system_error>

namespace kv::platform {

namespace {

// What "unlimited" counts as: more than any cap derived from it needs.
constexpr std::uint64_t kUnlimited = std::uint64_t{1} << 24;

std::uint64_t asCount(rlim_t v) {
  return v == RLIM_INFINITY ? kUnlimited : static_cast<std::uint64_t>(v);
}

}  // namespace

std::uint64_t DescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  return asCount(r.rlim_cur);
}

std::uint64_t RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  if (r.rlim_cur != r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    // Some systems refuse an unlimited soft limit for descriptors; the old one then stays.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return asCount(r.rlim_cur);
}

std::optional<long> OpenDescriptors() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  long n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n - 1;  // the listing's own descriptor
}

}  // namespace kv::platform
