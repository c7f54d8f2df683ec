// The host's load as the console page graphs it: processor, memory, network and disk, measured
// by the panel's sampler in the background.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/metrics.h"

namespace kv::webpanel::detail {

// Which graphs a panel user chose to show.
struct StatPrefs {
  bool cpu = false;
  bool ram = false;
  bool network = false;
  bool disk = false;
};

struct MetricsCaps {
  bool cpu = false;
  bool ram = false;
  bool net = false;
  bool disk = false;
};

// One measurement; also the reply of the metrics route.
struct MetricsSnapshot {
  int cpu = 0;                    // "cpu": percent, 0 to 100
  std::uint32_t ram_percent = 0;  // "ramPercent"
  double ram_used_gb = 0;         // "ramUsedGb": units of 2^30 bytes, one decimal
  double ram_total_gb = 0;        // "ramTotalGb"
  double net = 0;                 // "net": bytes per second of the busiest interface
  double disk = 0;                // "disk": bytes per second over the physical drives
  MetricsCaps caps;               // "cpuAvailable", "ramAvailable", ...
  StatPrefs stats;                // "stats": the caller's, filled in per reply

  base::OrderedJson ToJson() const;
};

struct MemSample {
  std::uint32_t load_percent = 0;
  double used_gb = 0;
  double total_gb = 0;
};
// The figures of a memory status; zeros when it could not be read.
MemSample memSample(const Result<platform::MemoryStatus>& status);
// This PC's memory now.
MemSample sampleMem();

// Where a sampler's readings and time come from: the system, or fixed counters in tests.
struct MetricsSources {
  std::function<Result<platform::SystemTimes>()> system_times;
  std::function<Result<platform::MemoryStatus>()> memory;
  std::function<Result<platform::NetCounters>()> net_counters;
  std::function<Result<std::uint64_t>(int drive)> drive_bytes;
  std::shared_ptr<const base::Clock> clock = base::SystemClock();

  static MetricsSources System();
};

// Measures the host. sample() may be called from any thread, but once started only the
// sampler's own thread calls it; snapshot() may be called from any thread at any time.
class MetricsSampler {
 public:
  static constexpr std::chrono::seconds kInterval{2};

  explicit MetricsSampler(MetricsSources sources,
                          std::chrono::steady_clock::duration interval = kInterval);
  // Stops the ticker and waits for a sample in progress.
  ~MetricsSampler();
  MetricsSampler(const MetricsSampler&) = delete;
  MetricsSampler& operator=(const MetricsSampler&) = delete;

  // Once: a sample now, then one every interval on a thread of the sampler. Concurrent callers
  // return after the first sample is in.
  void ensureStarted();
  void sample();
  // Settled by the first call and never changed afterwards.
  MetricsCaps capabilities();
  MetricsSnapshot snapshot() const;

  // Percent of processor time in use since the previous call; 0 on the first call and when
  // the times cannot be read (the stored times then stay).
  int sampleCPU();
  MemSample sampleMem();
  // Bytes per second of the busiest interface since the previous call.
  double sampleNetRate();
  // Bytes per second over the physical drives since the previous call; nothing when no drive
  // answers.
  std::optional<double> sampleDiskRate();
  Result<platform::NetCounters> readNetCounters();
  // Total bytes of the drives found by the first call that answer now; nothing when none does.
  std::optional<std::uint64_t> sampleDiskBytes();
  std::optional<std::uint64_t> readDrive(int drive);

 private:
  struct CounterSample {
    std::uint64_t bytes = 0;
    std::chrono::steady_clock::time_point at;
  };
  // Bytes per second from `prev` to `now`, when the interval is long enough to mean something
  // and the counter has not gone back.
  static std::optional<double> rate(std::uint64_t prev, std::chrono::steady_clock::time_point at,
                                    std::uint64_t now_bytes,
                                    std::chrono::steady_clock::time_point now);
  // The drives found by the first call, with the totals of those that answer now.
  std::map<int, std::uint64_t> readDrives();
  void run();

  const MetricsSources sources_;
  const std::chrono::steady_clock::duration interval_;

  std::once_flag start_;
  mutable std::shared_mutex mu_;
  MetricsSnapshot latest_;  // mu_
  std::once_flag caps_once_;
  MetricsCaps caps_;
  std::once_flag drives_once_;
  std::vector<int> drives_;  // as found by the first probe

  std::mutex rate_mu_;                        // guards the network and disk state
  std::map<std::string, CounterSample> net_;  // by interface; entries of vanished ones stay
  // By drive: a drive that misses a reading neither stops the others' rates nor, when it
  // answers again, counts its whole history as one interval's throughput.
  std::map<int, CounterSample> disk_;

  std::mutex cpu_mu_;
  std::optional<platform::SystemTimes> cpu_times_;

  std::condition_variable wake_;
  std::mutex wake_mu_;
  bool stop_ = false;  // wake_mu_
  std::thread ticker_;  // last: stopped and joined before the state above goes
};

}  // namespace kv::webpanel::detail
