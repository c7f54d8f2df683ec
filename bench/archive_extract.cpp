// Extraction of a zip archive of N empty files in folders of 800: the time should grow in
// proportion to N (the big-O line of the report), as should the undo record's steps.
//   build-opt/bench/archive_extract_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive/archive.h"

namespace {

namespace fs = std::filesystem;

std::string scratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string dir = base + "/kv-extract-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  return dir;
}

void BM_ExtractEntries(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::string dir = scratch();
  std::string zip = dir + "/many.zip";
  {
    auto w = kv::archive::Writer::ToFile(zip, kv::archive::Format::kZip);
    if (!w) std::abort();
    for (int i = 0; i < n; ++i) {
      if (!(*w)->AddFile("d" + std::to_string(i / 800) + "/f" + std::to_string(i), ""))
        std::abort();
    }
    if (!(*w)->Close()) std::abort();
  }
  kv::archive::ExtractStats stats;
  for (auto _ : state) {
    std::string dest = dir + "/out";
    auto st =
        kv::archive::ExtractAll(zip, dest, {.format = kv::archive::Format::kZip, .stats = &stats});
    if (!st) state.SkipWithError(st.error().What().c_str());
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  state.counters["journal_steps_per_entry"] =
      static_cast<double>(stats.journal_steps) / static_cast<double>(n);
  state.SetComplexityN(n);
  fs::remove_all(dir);
}
BENCHMARK(BM_ExtractEntries)
    ->RangeMultiplier(2)
    ->Range(10'000, 80'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
