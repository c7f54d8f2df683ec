#include "webpanel/detail/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "session/store.h"
#include "support/manual_clock.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

using detail::MetricsSampler;
using detail::MetricsSources;
using platform::MemoryStatus;
using platform::NetCounters;
using platform::SystemTimes;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kGiB = 1ull << 30;

// Counters set by hand and a clock moved by hand. A reading left empty fails.
struct FakeHost {
  std::mutex mu;
  std::optional<SystemTimes> times;
  std::optional<MemoryStatus> memory;
  std::optional<NetCounters> net;
  std::map<int, std::uint64_t> drives;
  std::shared_ptr<kv::testing::ManualClock> clock = kv::testing::NewManualClock();
  std::atomic<int> samples{0};  // readings of the processor times

  void Advance(std::chrono::milliseconds d) { clock->Advance(d); }
  template <class Fn>
  void Set(Fn fn) {
    std::lock_guard lock(mu);
    fn(*this);
  }
};

MetricsSources Sources(const std::shared_ptr<FakeHost>& h) {
  return {
      .system_times = [h]() -> Result<SystemTimes> {
        h->samples++;
        std::lock_guard lock(h->mu);
        if (!h->times) return Fail("no processor times");
        return *h->times;
      },
      .memory = [h]() -> Result<MemoryStatus> {
        std::lock_guard lock(h->mu);
        if (!h->memory) return Fail("no memory status");
        return *h->memory;
      },
      .net_counters = [h]() -> Result<NetCounters> {
        std::lock_guard lock(h->mu);
        if (!h->net) return Fail("no interface table");
        return *h->net;
      },
      .drive_bytes = [h](int drive) -> Result<std::uint64_t> {
        std::lock_guard lock(h->mu);
        auto it = h->drives.find(drive);
        if (it == h->drives.end()) return Fail("no such drive");
        return it->second;
      },
      .clock = h->clock,
  };
}

class SamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->times = SystemTimes{.idle = 1000, .kernel = 3000, .user = 1000};
    host_->memory = MemoryStatus{.load_percent = 45,
                                 .total_physical = 16 * kGiB,
                                 .available_physical = 16 * kGiB - 7 * kGiB - kGiB / 4};
    host_->net = NetCounters{{"2", 1000}};
    host_->drives = {{0, 5000}};
  }
  // A sample two seconds after the previous one.
  detail::MetricsSnapshot Next(MetricsSampler& s) {
    host_->Advance(std::chrono::seconds(2));
    s.sample();
    return s.snapshot();
  }

  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

TEST_F(SamplerTest, FirstSampleHasNoRatesYet) {
  MetricsSampler s(Sources(host_));
  s.sample();
  auto first = s.snapshot();
  EXPECT_EQ(first.cpu, 0);
  EXPECT_EQ(first.net, 0);
  EXPECT_EQ(first.disk, 0);
  EXPECT_TRUE(first.caps.cpu);
  EXPECT_TRUE(first.caps.ram);
  EXPECT_TRUE(first.caps.net);
  EXPECT_TRUE(first.caps.disk);
  EXPECT_EQ(first.ram_percent, 45u);
  EXPECT_EQ(first.ram_total_gb, 16);
  EXPECT_EQ(first.ram_used_gb, 7.3);

  host_->Set([](FakeHost& h) {
    h.times = SystemTimes{.idle = 1500, .kernel = 4000, .user = 2000};
    h.net = NetCounters{{"2", 5000}};
    h.drives[0] = 9000;
  });
  auto second = Next(s);
  EXPECT_EQ(second.cpu, 75);
  EXPECT_EQ(second.net, 2000);
  EXPECT_EQ(second.disk, 2000);
  // The sampler leaves the caller's chart choices to the reply.
  EXPECT_FALSE(second.stats.cpu || second.stats.ram || second.stats.network || second.stats.disk);
}

TEST_F(SamplerTest, NothingAnswers) {
  host_->Set([](FakeHost& h) {
    h.times.reset();
    h.memory.reset();
    h.net.reset();
    h.drives.clear();
  });
  MetricsSampler s(Sources(host_));
  s.sample();
  auto first = Next(s);
  EXPECT_TRUE(first.caps.cpu);
  EXPECT_TRUE(first.caps.ram);
  EXPECT_FALSE(first.caps.net);
  EXPECT_FALSE(first.caps.disk);
  EXPECT_EQ(first.cpu, 0);
  EXPECT_EQ(first.ram_percent, 0u);
  EXPECT_EQ(first.ram_total_gb, 0);
  EXPECT_EQ(first.ram_used_gb, 0);

  // An interface table without an interface also counts as no network figures.
  host_->Set([](FakeHost& h) { h.net = NetCounters{}; });
  MetricsSampler empty(Sources(host_));
  empty.sample();
  EXPECT_FALSE(empty.snapshot().caps.net);
}

TEST_F(SamplerTest, ProcessorUseIsRoundedAndClamped) {
  struct Case {
    std::string name;
    SystemTimes next;
    int want;
  };
  // From idle 1000, kernel 3000, user 1000.
  const std::vector<Case> cases = {
      {"99.5 rounds up", {.idle = 1001, .kernel = 3100, .user = 1100}, 100},
      {"0.4 rounds down", {.idle = 1996, .kernel = 3500, .user = 1500}, 0},
      {"a half rounds away from zero", {.idle = 1199, .kernel = 3100, .user = 1100}, 1},
      {"half busy", {.idle = 1100, .kernel = 3100, .user = 1100}, 50},
      {"all busy", {.idle = 1000, .kernel = 3000, .user = 1200}, 100},
      {"more idle than elapsed", {.idle = 1300, .kernel = 3100, .user = 1100}, 0},
      {"no time elapsed", {.idle = 1000, .kernel = 3000, .user = 1000}, 0},
      {"counters went back", {.idle = 900, .kernel = 2900, .user = 1000}, 0},
      {"idle time went back", {.idle = 900, .kernel = 3100, .user = 1100}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsSampler s(Sources(host_));
    host_->Set(
        [](FakeHost& h) { h.times = SystemTimes{.idle = 1000, .kernel = 3000, .user = 1000}; });
    EXPECT_EQ(s.sampleCPU(), 0);
    host_->Set([&](FakeHost& h) { h.times = c.next; });
    EXPECT_EQ(s.sampleCPU(), c.want);
  }
}

TEST_F(SamplerTest, FailedProcessorReadingKeepsTheStoredTimes) {
  MetricsSampler s(Sources(host_));
  EXPECT_EQ(s.sampleCPU(), 0);
  host_->Set([](FakeHost& h) { h.times.reset(); });
  EXPECT_EQ(s.sampleCPU(), 0);
  // Measured from the first reading: 400 of 1000 idle.
  host_->Set(
      [](FakeHost& h) { h.times = SystemTimes{.idle = 1400, .kernel = 3500, .user = 1500}; });
  EXPECT_EQ(s.sampleCPU(), 60);
}

TEST(MemorySample, Figures) {
  struct Case {
    std::string name;
    Result<MemoryStatus> status;
    detail::MemSample want;
  };
  const std::vector<Case> cases = {
      {"16 GiB with 7.25 in use",
       MemoryStatus{.load_percent = 45,
                    .total_physical = 16 * kGiB,
                    .available_physical = 8 * kGiB + 3 * kGiB / 4},
       {.load_percent = 45, .used_gb = 7.3, .total_gb = 16}},
      {"a quarter GiB rounds away from zero",
       MemoryStatus{.load_percent = 3,
                    .total_physical = 8 * kGiB,
                    .available_physical = 8 * kGiB - kGiB / 4},
       {.load_percent = 3, .used_gb = 0.3, .total_gb = 8}},
      {"more available than installed",
       MemoryStatus{.load_percent = 0, .total_physical = 4 * kGiB, .available_physical = 5 * kGiB},
       {.load_percent = 0, .used_gb = 0, .total_gb = 4}},
      {"unreadable", std::unexpected(Error("no memory status")), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = detail::memSample(c.status);
    EXPECT_EQ(got.load_percent, c.want.load_percent);
    EXPECT_EQ(got.used_gb, c.want.used_gb);
    EXPECT_EQ(got.total_gb, c.want.total_gb);
  }
  // The real machine's figures, as the server settings read them.
  auto mine = detail::sampleMem();
  EXPECT_GT(mine.total_gb, 0);
  EXPECT_LE(mine.used_gb, mine.total_gb);
}

TEST_F(SamplerTest, NetworkCounterResetSkipsOneInterval) {
  MetricsSampler s(Sources(host_));
  EXPECT_EQ(s.sampleNetRate(), 0);
  struct Step {
    std::uint64_t bytes;
    std::chrono::milliseconds after;
    double want;
  };
  const std::vector<Step> steps = {
      {5000, std::chrono::milliseconds(2000), 2000},  // 4000 bytes in 2 s
      {100, std::chrono::milliseconds(2000), 0},      // the adapter was reset
      {2100, std::chrono::milliseconds(2000), 1000},  // measured from the new value
      {2200, std::chrono::milliseconds(40), 0},       // too close to the last reading
      {4200, std::chrono::milliseconds(500), 4000},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    host_->Set([&](FakeHost& h) {
      h.net = NetCounters{{"2", steps[i].bytes}};
      h.clock->Advance(steps[i].after);
    });
    EXPECT_DOUBLE_EQ(s.sampleNetRate(), steps[i].want);
  }
}

TEST_F(SamplerTest, BusiestInterfaceWins) {
  host_->net = NetCounters{{"2", 1000}, {"3", 1000}};
  MetricsSampler s(Sources(host_));
  s.sampleNetRate();

  host_->Set([](FakeHost& h) {
    h.net = NetCounters{{"2", 2000}, {"3", 7000}, {"9", 999999}};  // 9 is new: no rate yet
    h.clock->Advance(std::chrono::seconds(2));
  });
  EXPECT_DOUBLE_EQ(s.sampleNetRate(), 3000);

  // A failed table read changes nothing: the next rate spans both intervals.
  host_->Set([](FakeHost& h) {
    h.net.reset();
    h.clock->Advance(std::chrono::seconds(2));
  });
  EXPECT_EQ(s.sampleNetRate(), 0);
  host_->Set([](FakeHost& h) {
    h.net = NetCounters{{"2", 10000}, {"3", 8000}, {"9", 2999999}};
    h.clock->Advance(std::chrono::seconds(2));
  });
  // Interface 9: two million bytes over the 4 s since its last reading.
  EXPECT_DOUBLE_EQ(s.sampleNetRate(), 500000);
}

TEST_F(SamplerTest, NoDriveAtStartMeansNoDiskFiguresForTheWholeRun) {
  host_->drives.clear();
  MetricsSampler s(Sources(host_));
  s.sample();
  EXPECT_FALSE(s.snapshot().caps.disk);
  host_->Set([](FakeHost& h) { h.drives = {{0, 1000}}; });
  for (std::uint64_t bytes : {5000, 90000}) {
    host_->Set([&](FakeHost& h) { h.drives[0] = bytes; });
    auto snap = Next(s);
    EXPECT_FALSE(snap.caps.disk);
    EXPECT_EQ(snap.disk, 0);
  }
  EXPECT_FALSE(s.sampleDiskBytes());
}

TEST_F(SamplerTest, DrivesThatStopAnsweringDropOutOfTheSum) {
  host_->drives = {{0, 1000}, {3, 1000}};
  MetricsSampler s(Sources(host_));
  s.sample();
  EXPECT_TRUE(s.snapshot().caps.disk);
  EXPECT_EQ(s.sampleDiskBytes(), 2000u);

  struct Step {
    std::map<int, std::uint64_t> drives;
    double want;
  };
  // Two seconds apart each.
  const std::vector<Step> steps = {
      {{{0, 3000}, {3, 5000}}, 1000 + 2000},
      {{{0, 5000}}, 1000},                     // drive 3 does not answer
      {{{0, 7000}, {3, 13000}}, 1000 + 2000},  // drive 3 again: 8000 over its 4 s, no burst
      {{}, 0},                                 // nothing answers: the stored totals stay
      {{{0, 11000}, {3, 21000}}, 1000 + 2000},
      {{{0, 13000}, {3, 21000}, {5, 500}}, 1000},  // drive 5 came later: never counted
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    host_->Set([&](FakeHost& h) { h.drives = steps[i].drives; });
    EXPECT_DOUBLE_EQ(Next(s).disk, steps[i].want);
  }
  EXPECT_EQ(s.sampleDiskBytes(), 34000u);
}

TEST_F(SamplerTest, StartsOnceAndKeepsSampling) {
  std::optional<MetricsSampler> s;
  s.emplace(Sources(host_), std::chrono::milliseconds(5));
  std::vector<std::jthread> callers;
  std::atomic<int> ready{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      s->ensureStarted();
      // Whoever returns finds the first sample in.
      if (s->snapshot().caps.cpu) ready++;
    });
  }
  callers.clear();
  EXPECT_EQ(ready.load(), 4);
  // The ticker takes further samples on its own, until the sampler goes.
  int seen = host_->samples.load();
  EXPECT_TRUE(WaitUntil([&] { return host_->samples.load() >= seen + 3; }));
  s.reset();
}

// --- Over HTTP ---

class MetricsRouteTest : public PanelTest {
 protected:
  // The per-user preference key of a panel user other than the host account.
  static std::string UserKey(const std::string& email, const std::string& key) {
    return "web_user_" + base::HexLower(base::Sha256(base::ToLower(base::TrimSpace(email)))) + "_" +
           key;
  }
  static std::vector<std::string> Keys(const base::OrderedJson& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }
};

TEST_F(MetricsRouteTest, NeedsASession) {
  Browser nobody = NewBrowser();
  auto r = nobody.Get("/api/metrics");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Error(), "Not authenticated.");
  nobody.SetCookie("not-a-session");
  EXPECT_EQ(nobody.Get("/api/metrics").status, 401);
}

TEST_F(MetricsRouteTest, SharedUserGetsTheHostFiguresInOrder) {
  Browser pal = Friend();
  auto r = pal.Get("/api/metrics");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  auto j = base::ParseOrderedJson(r.body);
  ASSERT_TRUE(j) << r.body;
  EXPECT_EQ(Keys(*j), (std::vector<std::string>{"cpu", "ramPercent", "ramUsedGb", "ramTotalGb",
                                                "net", "disk", "cpuAvailable", "ramAvailable",
                                                "netAvailable", "diskAvailable", "stats"}));
  EXPECT_EQ(Keys((*j)["stats"]), (std::vector<std::string>{"cpu", "ram", "network", "disk"}));
  EXPECT_EQ((*j)["cpuAvailable"], true);
  EXPECT_EQ((*j)["ramAvailable"], true);
  EXPECT_GT((*j)["ramTotalGb"].get<double>(), 0);
  int cpu = (*j)["cpu"].get<int>();
  EXPECT_GE(cpu, 0);
  EXPECT_LE(cpu, 100);
}

TEST_F(MetricsRouteTest, EachUserGetsTheirOwnChartChoices) {
  ASSERT_TRUE(store_->SetPrefs({
      {"console_stat_ram", "false"},  // the host account's own
      {UserKey(kFriend, "console_stat_network"), "false"},
      {UserKey(kFriend, "console_stat_disk"), "false"},
  }));
  Browser owner = Owner();
  Browser pal = Friend();
  auto mine = owner.Get("/api/metrics").Json();
  auto theirs = pal.Get("/api/metrics").Json();
  EXPECT_EQ(mine["stats"],
            (base::Json{{"cpu", true}, {"ram", false}, {"network", true}, {"disk", true}}));
  EXPECT_EQ(theirs["stats"],
            (base::Json{{"cpu", true}, {"ram", true}, {"network", false}, {"disk", false}}));
  // The figures are the host's, the same for both.
  for (auto key : {"ramTotalGb", "cpuAvailable", "ramAvailable", "netAvailable", "diskAvailable"}) {
    EXPECT_EQ(mine[key], theirs[key]) << key;
  }
}

}  // namespace
}  // namespace kv::webpanel::testing
