// The assistant's check that a patched XML file is one document, on a start tag of N distinct
// attributes (a hostile file): the time should grow in proportion to N (the big-O line of the
// report), since the check runs while the patch store is held.
//   build-opt/bench/xml_check_bench
#include <benchmark/benchmark.h>

#include <string>

#include "assistant/detail/xml_check.h"

namespace {

std::string manyAttributes(int n) {
  std::string doc = "<root";
  for (int i = 0; i < n; ++i) doc += " a" + std::to_string(i) + "=\"v\"";
  doc += "/>";
  return doc;
}

void BM_DistinctAttributes(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  const std::string doc = manyAttributes(n);
  for (auto _ : state) {
    auto verdict = kv::assistant::detail::checkXmlDocument(doc);
    if (verdict != kv::assistant::detail::XmlVerdict::kOneDocument) {
      state.SkipWithError("not one document");
    }
    benchmark::DoNotOptimize(verdict);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_DistinctAttributes)
    ->RangeMultiplier(2)
    ->Range(6250, 50000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
