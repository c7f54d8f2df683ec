// Console pipeline throughput: a server floods its standard output; every line goes through the
// output pumps into the 1000-line buffer, the console log and one subscriber. Beside it, the
// rate of the same lines through a plain pipe into a file, measured in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "beside.h"
#include "local/manager.h"
#include "local/process.h"
#include "platform/spawn.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string g_root;
const std::string g_flooder = kv::bench::BesideThisProgram("console_flooder");

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Peak resident memory in MiB since the last reset.
double peakRSSMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Lines per second of the flooder's output through a pipe, read and written to a file.
double rawPipeRate(long lines) {
  std::string target = g_root + "/raw.txt";
  std::FILE* out = std::fopen(target.c_str(), "wb");
  auto child =
      kv::platform::Spawn({.program = g_flooder, .args = {std::to_string(lines)}}, {.out = true});
  if (!child || out == nullptr) return 0;
  auto start = Clock::now();
  auto pipe = (*child)->TakeStdout();
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = pipe->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    std::fwrite(buf.data(), 1, *n, out);
  }
  std::fflush(out);
  double rate = lines / seconds(Clock::now() - start);
  std::fclose(out);
  (*child)->WaitExit();
  (*child)->Release();
  fs::remove(target);
  return rate;
}

void BM_ConsolePipeline(benchmark::State& state) {
  const long lines = state.range(0);
  std::string dir = g_root + "/server";
  fs::create_directories(dir);
  std::string script = dir + "/start.sh";
  std::ofstream(script) << "#!/bin/bash\n'" << g_flooder << "' " << lines << "\n";
  ::chmod(script.c_str(), 0755);

  double raw = 0, peak = 0, pipeline = 0;
  std::uint64_t received_total = 0;
  for (auto _ : state) {
    fs::remove_all(dir + "/logs");
    raw = rawPipeRate(lines);

    kv::local::Manager manager(
        kv::local::Manager::Options{.store = std::make_shared<kv::session::Store>()});
    auto p = manager.GetOrCreate(1, dir, "valheim", 0);
    std::atomic<long> received{0};
    auto unsubscribe = p->OnLine([&](const std::string& line) {
      if (line.rfind("[kestrova]", 0) != 0) received.fetch_add(1, std::memory_order_relaxed);
    });
    resetPeakRSS();
    auto start = Clock::now();
    if (!p->Start()) {
      state.SkipWithError("start failed");
      return;
    }
    // A plain subscriber that falls behind has lines dropped for it alone (on a busy machine it
    // may), so once the server has ended the wait ends when nothing more arrives for a second;
    // the lines it missed are reported beside the rates.
    long seen = 0;
    auto quiet_since = Clock::now();
    while (p->IsRunning() || received.load() < lines) {
      if (long now_seen = received.load(); now_seen != seen) {
        seen = now_seen;
        quiet_since = Clock::now();
      } else if (!p->IsRunning() && Clock::now() - quiet_since > std::chrono::seconds(1)) {
        break;
      }
      if (Clock::now() - start > std::chrono::minutes(2)) {
        state.SkipWithError("the server did not end");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double took = seconds(Clock::now() - start);
    state.SetIterationTime(took);
    pipeline = lines / took;
    peak = peakRSSMiB();
    received_total = received.load();
    unsubscribe();
    auto logged = fs::file_size(dir + "/logs/latest-cli-console.log");
    if (logged < static_cast<std::uintmax_t>(lines) * 85) state.SkipWithError("log incomplete");
  }
  state.counters["lines_per_s"] = benchmark::Counter(
      static_cast<double>(lines) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["raw_pipe_lines_per_s"] = raw;
  // The last iteration's pipeline rate against the raw rate measured just before it.
  state.counters["share_of_raw"] = raw > 0 ? pipeline / raw : 0;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["subscriber_lines"] = static_cast<double>(received_total);
  state.counters["subscriber_lines_dropped"] = static_cast<double>(lines) -
                                               static_cast<double>(received_total);
}

BENCHMARK(BM_ConsolePipeline)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kv-console-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  g_root = tmpl;
  ::setenv("APPDATA", (g_root + "/appdata").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
