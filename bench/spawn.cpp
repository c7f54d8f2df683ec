// Starting a short program (/bin/true) from a program that holds N MiB of written memory, as
// the daemon starts servers, probes and helpers: with "then_write" the parent writes every page
// of that memory once after each start, as a busy program goes on doing. The start should take
// as long whatever N, and the writes after it no longer than writing that memory takes anyway
// (after a fork each page written faults once).
//   build-opt/bench/spawn_bench
#include "platform/spawn.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

void BM_Spawn(benchmark::State& state) {
  const std::size_t held = static_cast<std::size_t>(state.range(0)) << 20;
  const bool then_write = state.range(1) != 0;
  std::vector<char> memory(held);
  std::memset(memory.data(), 1, memory.size());
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const kv::platform::Command cmd{.program = "/bin/true"};
  for (auto _ : state) {
    auto child = kv::platform::Spawn(cmd, {});
    if (!child) {
      state.SkipWithError(child.error().What().c_str());
      break;
    }
    if ((*child)->WaitExit() != 0) {
      state.SkipWithError("/bin/true failed");
      break;
    }
    (*child)->Release();
    if (then_write) {
      for (std::size_t i = 0; i < memory.size(); i += page) ++memory[i];
    }
  }
  benchmark::DoNotOptimize(memory.data());
}
BENCHMARK(BM_Spawn)
    ->ArgNames({"held_mib", "then_write"})
    ->ArgsProduct({{0, 256, 1024}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
