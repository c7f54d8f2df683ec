#include "platform/metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_config.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using kv::testing::WriteAll;

constexpr std::uint64_t kGiB = 1ull << 30;

// A folder standing in for "/": counter files are written into it by hand.
class HostFiles : public kv::testing::ConfigTest {
 protected:
  std::string Root() const { return config_.Root() + "/host"; }
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(Root()) / rel;
    fs::create_directories(p.parent_path());
    WriteAll(p.string(), text);
  }
  struct Link {
    std::string name, operstate, flags;
    int type = 1;
    int index = 0;
  };
  void AddLink(const Link& l) {
    std::string dir = "sys/class/net/" + l.name + "/";
    Write(dir + "operstate", l.operstate + "\n");
    Write(dir + "flags", l.flags + "\n");
    Write(dir + "type", std::to_string(l.type) + "\n");
    Write(dir + "ifindex", std::to_string(l.index) + "\n");
  }
  // A block device; `device` says whether hardware stands behind it.
  void AddBlock(const std::string& name, bool device) {
    fs::create_directories(fs::path(Root()) / "sys/block" / name);
    if (device) Write("sys/block/" + name + "/device/type", "0\n");
  }
};

TEST_F(HostFiles, ProcessorTimes) {
  struct Case {
    std::string name, stat;
    std::optional<SystemTimes> want;  // nothing: an error
  };
  const std::vector<Case> cases = {
      {"current kernel", "cpu  100 20 30 400 50 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1 1 1\nintr 5\n",
       SystemTimes{.idle = 450, .kernel = 30 + 6 + 7 + 450, .user = 120}},
      {"four fields", "cpu 1 2 3 4\n", SystemTimes{.idle = 4, .kernel = 7, .user = 3}},
      {"counters past 32 bits", "cpu 8589934592 0 4294967296 17179869184 0 0 0 0 0 0\n",
       SystemTimes{.idle = 17179869184, .kernel = 4294967296 + 17179869184, .user = 8589934592}},
      {"only per-processor lines", "cpu0 1 2 3 4 5 6 7\n", std::nullopt},
      {"not a number", "cpu 1 x 3 4 5\n", std::nullopt},
      {"too short", "cpu 1 2 3\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("proc/stat", c.stat);
    auto got = ReadSystemTimes(Root());
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->idle, c.want->idle);
    EXPECT_EQ(got->kernel, c.want->kernel);
    EXPECT_EQ(got->user, c.want->user);
  }
}

TEST_F(HostFiles, MemoryStatus) {
  struct Case {
    std::string name, meminfo;
    std::optional<MemoryStatus> want;
  };
  const std::vector<Case> cases = {
      {"7.25 of 16 GiB in use",
       "MemTotal:       16777216 kB\nMemFree:  1000 kB\nMemAvailable:    9175040 kB\n",
       MemoryStatus{.load_percent = 45,
                    .total_physical = 16 * kGiB,
                    .available_physical = 9175040ull * 1024}},
      {"half a percent rounds up", "MemTotal: 200 kB\nMemAvailable: 199 kB\n",
       MemoryStatus{
           .load_percent = 1, .total_physical = 200 * 1024, .available_physical = 199 * 1024}},
      {"more available than installed", "MemAvailable: 300 kB\nMemTotal: 200 kB\n",
       MemoryStatus{
           .load_percent = 0, .total_physical = 200 * 1024, .available_physical = 200 * 1024}},
      {"all in use", "MemTotal: 200 kB\nMemAvailable: 0 kB\n",
       MemoryStatus{.load_percent = 100, .total_physical = 200 * 1024, .available_physical = 0}},
      {"no available figure", "MemTotal: 200 kB\nMemFree: 100 kB\n", std::nullopt},
      {"nothing installed", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
      {"garbled", "MemTotal: lots kB\nMemAvailable: 1 kB\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("proc/meminfo", c.meminfo);
    auto got = ReadMemoryStatus(Root());
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->load_percent, c.want->load_percent);
    EXPECT_EQ(got->total_physical, c.want->total_physical);
    EXPECT_EQ(got->available_physical, c.want->available_physical);
  }
}

TEST_F(HostFiles, NetworkCountersOfInterfacesThatAreUp) {
  Write("proc/net/dev",
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
        "drop fifo colls carrier compressed\n"
        "    lo: 9000 10 0 0 0 0 0 0 9000 10 0 0 0 0 0 0\n"
        "  eth0: 6000000000 10 0 0 0 0 0 0 300 10 0 0 0 0 0 0\n"
        " wlan0: 500 1 0 0 0 0 0 0 500 1 0 0 0 0 0 0\n"
        "  tun0:700 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\n"
        "   wg0: 800 1 0 0 0 0 0 0 800 1 0 0 0 0 0 0\n"
        "  veth: 800 1 0 0 0 0 0 0 800 1 0 0 0 0 0 0\n"
        "  gone: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
        "  bad0: 1 2 3\n");
  AddLink({.name = "lo", .operstate = "unknown", .flags = "0x49", .type = 772, .index = 1});
  AddLink({.name = "eth0", .operstate = "up", .flags = "0x1003", .index = 2});
  AddLink({.name = "wlan0", .operstate = "down", .flags = "0x1003", .index = 3});
  // A running tunnel reports no link state of its own.
  AddLink({.name = "tun0", .operstate = "unknown", .flags = "0x10d1", .type = 65534, .index = 5});
  // Switched on but not running: no carrier.
  AddLink({.name = "wg0", .operstate = "unknown", .flags = "0x1091", .type = 65534, .index = 6});
  AddLink({.name = "veth", .operstate = "lowerlayerdown", .flags = "0x1003", .index = 7});
  AddLink({.name = "bad0", .operstate = "up", .flags = "0x1003", .index = 8});

  auto got = ReadNetCounters(Root());
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, (NetCounters{{"2", 6000000300ull}, {"5", 720}}));
}

TEST_F(HostFiles, NetworkCountersNeedTheTable) {
  EXPECT_FALSE(ReadNetCounters(Root()));
  Write("proc/net/dev", "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n");
  auto got = ReadNetCounters(Root());
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_TRUE(got->empty());
}

TEST_F(HostFiles, PhysicalDrivesAreWholeHardwareDisksInNameOrder) {
  for (auto name : {"loop0", "zram0", "ram0", "dm-0", "md0"}) AddBlock(name, false);
  for (auto name : {"sda", "nvme0n1", "sr0", "vdb"}) AddBlock(name, true);
  Write("proc/diskstats",
        "   7       0 loop0 900 0 900 0 900 0 900 0 0 0 0\n"
        " 259       0 nvme0n1 10 0 4 0 10 0 6 0 0 0 0 0 0 0 0 0 0\n"
        "   8       0 sda 10 0 100 0 10 0 50 0 0 0 0\n"
        "   8       1 sda1 10 0 90 0 10 0 40 0 0 0 0\n"
        "  11       0 sr0 10 0 700 0 0 0 0 0 0 0 0\n"
        " 253       0 dm-0 10 0 100 0 10 0 50 0 0 0 0\n"
        " 252       0 zram0 10 0 100 0 10 0 50 0 0 0 0\n");
  struct Case {
    int drive;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {0, 10 * 512},      // nvme0n1
      {1, 150 * 512},     // sda, without its partition
      {2, std::nullopt},  // vdb: not in the counters
      {3, std::nullopt},  // no fourth disk
      {-1, std::nullopt}, {kMaxPhysicalDrives, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    auto got = ReadDriveBytes(c.drive, Root());
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST_F(HostFiles, AtMostSixteenPhysicalDrives) {
  std::string stats;
  for (int i = 0; i < 20; ++i) {
    std::string name = "sd" + std::string(1, static_cast<char>('a' + i));
    AddBlock(name, true);
    stats += "8 " + std::to_string(i * 16) + " " + name + " 1 0 " + std::to_string(i) +
             " 0 1 0 0 0 0 0 0\n";
  }
  Write("proc/diskstats", stats);
  EXPECT_EQ(ReadDriveBytes(0, Root()).value_or(1), 0u);
  EXPECT_EQ(ReadDriveBytes(15, Root()).value_or(0), 15u * 512);
  EXPECT_FALSE(ReadDriveBytes(16, Root()));
}

TEST_F(HostFiles, NoCounterFilesAtAll) {
  EXPECT_FALSE(ReadSystemTimes(Root()));
  EXPECT_FALSE(ReadMemoryStatus(Root()));
  EXPECT_FALSE(ReadNetCounters(Root()));
  EXPECT_FALSE(ReadDriveBytes(0, Root()));
}

// The real counters of the machine running the tests read without error and add up.
TEST(HostCounters, ThisMachine) {
  auto times = ReadSystemTimes();
  ASSERT_TRUE(times) << times.error().What();
  EXPECT_GE(times->kernel, times->idle);
  EXPECT_GT(times->kernel + times->user, 0u);

  auto mem = ReadMemoryStatus();
  ASSERT_TRUE(mem) << mem.error().What();
  EXPECT_GT(mem->total_physical, 0u);
  EXPECT_LE(mem->available_physical, mem->total_physical);
  EXPECT_LE(mem->load_percent, 100u);

  auto net = ReadNetCounters();
  ASSERT_TRUE(net) << net.error().What();
}

}  // namespace
}  // namespace kv::platform
