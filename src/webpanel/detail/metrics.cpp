#include "webpanel/detail/metrics.h"

#include <algorithm>
#include <cmath>

namespace kv::webpanel::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// Shorter intervals say more about timer jitter than about throughput.
constexpr double kMinRateSeconds = 0.05;

double oneDecimal(double v) { return std::round(v * 10) / 10; }

// The signed difference of two counters that may have gone back.
std::int64_t delta(std::uint64_t now, std::uint64_t before) {
  return static_cast<std::int64_t>(now - before);
}

}  // namespace

base::OrderedJson MetricsSnapshot::ToJson() const {
  return base::OrderedJson{
      {"cpu", cpu},
      {"ramPercent", ram_percent},
      {"ramUsedGb", ram_used_gb},
      {"ramTotalGb", ram_total_gb},
      {"net", net},
      {"disk", disk},
      {"cpuAvailable", caps.cpu},
      {"ramAvailable", caps.ram},
      {"netAvailable", caps.net},
      {"diskAvailable", caps.disk},
      {"stats",
       {{"cpu", stats.cpu}, {"ram", stats.ram}, {"network", stats.network}, {"disk", stats.disk}}},
  };
}

MemSample memSample(const Result<platform::MemoryStatus>& status) {
  if (!status) return {};
  std::uint64_t total = status->total_physical;
  std::uint64_t used = total - std::min(status->available_physical, total);
  return {.load_percent = status->load_percent,
          .used_gb = oneDecimal(static_cast<double>(used) / kGiB),
          .total_gb = oneDecimal(static_cast<double>(total) / kGiB)};
}

MemSample sampleMem() { return memSample(platform::ReadMemoryStatus()); }

MetricsSources MetricsSources::System() {
  return {
      .system_times = [] { return platform::ReadSystemTimes(); },
      .memory = [] { return platform::ReadMemoryStatus(); },
      .net_counters = [] { return platform::ReadNetCounters(); },
      .drive_bytes = [](int drive) { return platform::ReadDriveBytes(drive); },
  };
}

MetricsSampler::MetricsSampler(MetricsSources sources, Clock::duration interval)
    : sources_(std::move(sources)), interval_(interval) {}

MetricsSampler::~MetricsSampler() {
  {
    std::lock_guard lock(wake_mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void MetricsSampler::ensureStarted() {
  std::call_once(start_, [this] {
    sample();
    ticker_ = std::thread([this] { run(); });
  });
}

void MetricsSampler::run() {
  auto next = Clock::now() + interval_;
  for (;;) {
    {
      std::unique_lock lock(wake_mu_);
      if (wake_.wait_until(lock, next, [this] { return stop_; })) return;
    }
    sample();
    next += interval_;
    // A sample that overran skips the ticks it missed instead of firing them back to back.
    auto now = Clock::now();
    if (next <= now) next = now + interval_;
  }
}

void MetricsSampler::sample() {
  MetricsSnapshot s;
  s.caps = capabilities();
  MemSample mem = sampleMem();
  s.ram_percent = mem.load_percent;
  s.ram_used_gb = mem.used_gb;
  s.ram_total_gb = mem.total_gb;
  s.disk = sampleDiskRate().value_or(0);
  s.cpu = sampleCPU();
  s.net = sampleNetRate();
  std::unique_lock lock(mu_);
  latest_ = s;
}

MetricsCaps MetricsSampler::capabilities() {
  std::call_once(caps_once_, [this] {
    caps_.cpu = true;
    caps_.ram = true;
    auto counters = readNetCounters();
    caps_.net = counters && !counters->empty();
    caps_.disk = sampleDiskBytes().has_value();
  });
  return caps_;
}

MetricsSnapshot MetricsSampler::snapshot() const {
  std::shared_lock lock(mu_);
  return latest_;
}

int MetricsSampler::sampleCPU() {
  auto times = sources_.system_times();
  if (!times) return 0;
  double use = 0;
  {
    std::lock_guard lock(cpu_mu_);
    if (cpu_times_) {
      std::int64_t total =
          delta(times->kernel + times->user, cpu_times_->kernel + cpu_times_->user);
      std::int64_t idle = delta(times->idle, cpu_times_->idle);
      // Busy share of the whole, in one division: exact for the ratios people check by hand.
      if (total != 0) use = static_cast<double>(total - idle) * 100.0 / static_cast<double>(total);
    }
    cpu_times_ = *times;
  }
  return static_cast<int>(std::lround(std::clamp(use, 0.0, 100.0)));
}

MemSample MetricsSampler::sampleMem() { return memSample(sources_.memory()); }

Result<platform::NetCounters> MetricsSampler::readNetCounters() { return sources_.net_counters(); }

std::optional<double> MetricsSampler::rate(std::uint64_t prev, Clock::time_point at,
                                           std::uint64_t now_bytes, Clock::time_point now) {
  double seconds = std::chrono::duration<double>(now - at).count();
  if (seconds <= kMinRateSeconds || now_bytes < prev) return std::nullopt;
  return static_cast<double>(now_bytes - prev) / seconds;
}

double MetricsSampler::sampleNetRate() {
  auto counters = readNetCounters();
  if (!counters || counters->empty()) return 0;
  std::lock_guard lock(rate_mu_);
  auto now = sources_.clock->Now();
  double busiest = 0;
  for (const auto& [key, bytes] : *counters) {
    auto it = net_.find(key);
    if (it != net_.end()) {
      if (auto r = rate(it->second.bytes, it->second.at, bytes, now)) {
        busiest = std::max(busiest, *r);
      }
    }
    net_[key] = {.bytes = bytes, .at = now};
  }
  return busiest;
}

std::optional<std::uint64_t> MetricsSampler::readDrive(int drive) {
  auto bytes = sources_.drive_bytes(drive);
  if (!bytes) return std::nullopt;
  return *bytes;
}

std::map<int, std::uint64_t> MetricsSampler::readDrives() {
  std::call_once(drives_once_, [this] {
    for (int n = 0; n < platform::kMaxPhysicalDrives; ++n) {
      if (readDrive(n)) drives_.push_back(n);
    }
  });
  std::map<int, std::uint64_t> out;
  for (int n : drives_) {
    if (auto bytes = readDrive(n)) out[n] = *bytes;
  }
  return out;
}

std::optional<std::uint64_t> MetricsSampler::sampleDiskBytes() {
  auto drives = readDrives();
  if (drives.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (const auto& [n, bytes] : drives) total += bytes;
  return total;
}

std::optional<double> MetricsSampler::sampleDiskRate() {
  auto drives = readDrives();
  if (drives.empty()) return std::nullopt;
  std::lock_guard lock(rate_mu_);
  auto now = sources_.clock->Now();
  double sum = 0;
  for (const auto& [n, bytes] : drives) {
    auto it = disk_.find(n);
    if (it != disk_.end()) {
      if (auto r = rate(it->second.bytes, it->second.at, bytes, now)) sum += *r;
    }
    disk_[n] = {.bytes = bytes, .at = now};
  }
  return sum;
}

}  // namespace kv::webpanel::detail
