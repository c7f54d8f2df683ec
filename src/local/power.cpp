#include "local/power.h"

#include <fmt/format.h>

#include "local/process.h"
#include "platform/affinity.h"
#include "platform/process.h"

namespace kv::local {

std::uint64_t affinityMaskFor(int cores, int processors) {
  int n = std::min(cores, processors);
  if (n <= 0) return 0;
  if (n >= 64) return ~std::uint64_t{0};
  return (std::uint64_t{1} << n) - 1;
}

Status ApplyCPUAffinity(int pid, int cores) {
  if (cores <= 0) return Ok();
  std::uint64_t mask = affinityMaskFor(cores, platform::LogicalProcessorCount());
  std::optional<Error> first;
  int applied = 0;
  int tried = 0;
  for (int id : platform::ProcessTree(pid)) {
    if (id <= 0) continue;
    ++tried;
    if (auto st = platform::SetProcessAffinityMask(id, mask); st) {
      ++applied;
    } else if (!first) {
      first = Error::Wrapping(fmt::format("pid {}: {}", id, st.error().What()), st.error());
    }
  }
  if (applied > 0) return Ok();
  if (first) return Fail(*first);
  return Fail(fmt::format("process {} not found", pid));
}

void applyAffinityAttempts(Process& p, const Context& ctx, int pid, int cores,
                           std::chrono::milliseconds first, std::chrono::milliseconds second) {
  if (ctx.WaitFor(first)) return;
  Status a = ApplyCPUAffinity(pid, cores);
  if (ctx.WaitFor(second)) return;
  Status b = ApplyCPUAffinity(pid, cores);
  if (a || b) {
    p.EmitSystem(fmt::format("CPU limit applied: {} core(s).", cores));
  } else if (p.IsRunning()) {
    p.EmitSystem("CPU limit could not be applied: " + b.error().What());
  }
}

}  // namespace kv::local
