// Where the local service answers: refusal counting, the discovered host, and the candidates.
#include "tunnel/host_state.h"

#include <gtest/gtest.h>

namespace kv::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(HostStateTest, TheThirdRefusalWithinAMinuteWarnsOnceUntilADialWorks) {
  struct Case {
    std::vector<int> seconds;  // refusal times
    std::vector<bool> warns;
  } cases[] = {
      {{0, 30, 59}, {false, false, true}},
      {{0, 30, 61, 65}, {false, false, false, true}},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {false, false, true, false, false, false, false, false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    HostState s;
    auto t0 = HostState::Clock::now();
    for (std::size_t i = 0; i < c.seconds.size(); ++i) {
      EXPECT_EQ(s.NoteLocalRefusal(t0 + std::chrono::seconds(c.seconds[i])), c.warns[i])
          << "refusal " << i << " at " << c.seconds[i] << "s";
    }
  }
  HostState s;
  auto t0 = HostState::Clock::now();
  for (int i = 0; i < 3; ++i) (void)s.NoteLocalRefusal(t0 + std::chrono::seconds(i));
  s.ClearLocalRefusals();
  EXPECT_FALSE(s.NoteLocalRefusal(t0 + 20s));
  EXPECT_FALSE(s.NoteLocalRefusal(t0 + 21s));
  EXPECT_TRUE(s.NoteLocalRefusal(t0 + 22s));
}

TEST(HostStateTest, OnlyTheFirstHostBesideLoopbackIsAnnounced) {
  HostState s;
  EXPECT_FALSE(s.StoreDiscovered("127.0.0.1"));
  EXPECT_EQ(s.CachedHost(), "127.0.0.1");
  EXPECT_TRUE(s.StoreDiscovered("192.168.1.20"));
  EXPECT_FALSE(s.StoreDiscovered("10.0.0.7"));
  EXPECT_EQ(s.CachedHost(), "10.0.0.7");
  // Another client cached a new host meanwhile: a failed dial of the old one keeps it.
  s.Invalidate("192.168.1.20");
  EXPECT_EQ(s.CachedHost(), "10.0.0.7");
  s.Invalidate("10.0.0.7");
  EXPECT_EQ(s.CachedHost(), "");

  HostStates all;
  EXPECT_EQ(all.Get("server:12"), all.Get("server:12"));
  EXPECT_NE(all.Get("server:12"), all.Get("server:13"));
}

TEST(DialCandidatesTest, LoopbackLanThenTheUsableAddressesOfUpInterfaces) {
  std::vector<platform::NetInterface> itfs{
      {.name = "lo", .up = true, .loopback = true, .addrs = {{"127.0.0.1", true}, {"::1", false}}},
      {.name = "eth0", .up = true, .addrs = {{"192.168.1.20", true}, {"fe80::1", false}}},
      {.name = "eth1",
       .up = true,
       .addrs = {{"10.0.0.7", true},
                 {"169.254.3.4", true},
                 {"::ffff:10.0.0.8", false},
                 {"224.0.0.1", true},
                 {"0.0.0.0", true},
                 {"fd00::5", false}}},
      {.name = "eth2", .up = false, .addrs = {{"172.16.0.9", true}}},
  };
  EXPECT_EQ(LocalDialCandidates("192.168.1.20", itfs),
            (std::vector<std::string>{"127.0.0.1", "::1", "192.168.1.20", "10.0.0.7", "10.0.0.8"}));
  EXPECT_EQ(LocalDialCandidates("", Fail("getifaddrs: denied")),
            (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(LocalDialCandidates("192.168.1.20", Fail("getifaddrs: denied")),
            (std::vector<std::string>{"127.0.0.1", "::1", "192.168.1.20"}));
}

}  // namespace
}  // namespace kv::tunnel
