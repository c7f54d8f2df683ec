// Removal of a chain of N nested folders (each holding one file) beneath a folder handle, as
// the file manager deletes and the daemon clears leftovers: the time should grow in proportion
// to N (the big-O line of the report), not with N times the depth.
//   build-opt/bench/tree_removal_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "local/leftovers.h"
#include "platform/confined.h"

namespace {

std::string scratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string dir = base + "/kv-tree-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  return dir;
}

// Deeper than the system's path calls reach, so made one level at a time.
void makeChain(const std::string& top, int depth) {
  if (::mkdir(top.c_str(), 0755) != 0) std::abort();
  int fd = ::open(top.c_str(), O_DIRECTORY | O_RDONLY);
  for (int i = 0; i < depth; ++i) {
    if (::mkdirat(fd, "d", 0755) != 0) std::abort();
    ::close(::openat(fd, "f", O_CREAT | O_WRONLY, 0644));
    int next = ::openat(fd, "d", O_DIRECTORY | O_RDONLY);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

void BM_RemoveChain(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::string dir = scratch();
  auto root = kv::platform::ConfinedDir::Open(dir);
  if (!root) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    makeChain(dir + "/chain", n);
    state.ResumeTiming();
    auto st = kv::local::RemoveTree(kv::Context::Background(), *root, "chain");
    if (!st) state.SkipWithError(st.error().What().c_str());
  }
  state.SetComplexityN(n);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RemoveChain)
    ->RangeMultiplier(2)
    ->Range(500, 8000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
