#include "netdiag/lan.h"

#include <gtest/gtest.h>

#include <set>

#include "support/manual_clock.h"

namespace kv::netdiag {
namespace {

using namespace std::chrono_literals;

using platform::NetInterface;

NetInterface itf(const char* name, bool up, bool loopback,
                 std::vector<platform::InterfaceAddr> addrs) {
  return {name, up, loopback, std::move(addrs)};
}

TEST(LanTest, PrefersTheRouteAndElseTheFirstUsableInterfaceAddress) {
  const std::vector<NetInterface> interfaces = {
      itf("lo", true, true, {{"127.0.0.1", true}}),
      itf("eth0", false, false, {{"10.0.0.5", true}}),
      itf("wlan0", true, false,
          {{"fe80::1", false}, {"169.254.1.1", true}, {"224.0.0.1", true}, {"192.168.0.7", true}}),
      itf("eth1", true, false, {{"192.168.5.5", true}}),
  };
  struct Case {
    std::optional<std::string> route;
    std::vector<NetInterface> interfaces;
    const char* want;
  };
  const Case cases[] = {
      {"192.168.1.20", interfaces, "192.168.1.20"},
      {"::ffff:10.0.0.9", interfaces, "10.0.0.9"},
      {"127.0.0.1", interfaces, "192.168.0.7"},    // loopback route: the interfaces decide
      {"169.254.9.9", interfaces, "192.168.0.7"},  // so does a link-local one
      {std::nullopt, interfaces, "192.168.0.7"},
      {std::nullopt, {itf("eth0", true, false, {{"0.0.0.0", true}})}, ""},
      {std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PickLanIPv4(c.route, c.interfaces), c.want) << c.route.value_or("(none)");
  }
}

TEST(LanTest, RemembersAnAnswerForThirtySeconds) {
  auto clock = kv::testing::NewManualClock();
  int searches = 0;
  std::string answer = "192.168.1.20";
  LanAddress lan(
      [&] {
        ++searches;
        return answer;
      },
      clock);
  struct Step {
    std::chrono::seconds at;
    const char* system_says;
    const char* want;
    int searches;
  };
  const Step steps[] = {
      {0s, "192.168.1.20", "192.168.1.20", 1},
      {29s, "10.0.0.9", "192.168.1.20", 1},  // still remembered
      {30s, "10.0.0.9", "10.0.0.9", 2},
      {60s, "", "", 3},
      {89s, "10.0.0.9", "", 3},  // no address is remembered as well
      {90s, "10.0.0.9", "10.0.0.9", 4},
  };
  for (const auto& st : steps) {
    clock->Set(st.at);
    answer = st.system_says;
    EXPECT_EQ(lan.Get(), st.want) << st.at.count();
    EXPECT_EQ(searches, st.searches) << st.at.count();
  }
}

TEST(LanTest, AnswersAnAddressOfThisMachine) {
  auto interfaces = platform::ListInterfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error().What();
  std::set<std::string> usable;
  for (const auto& itf : *interfaces) {
    if (!itf.up || itf.loopback) continue;
    for (const auto& a : itf.addrs) {
      if (a.v4 && !a.ip.starts_with("127.") && !a.ip.starts_with("169.254.") && a.ip != "0.0.0.0")
        usable.insert(a.ip);
    }
  }
  auto got = SearchLanIPv4();
  if (usable.empty()) {
    EXPECT_EQ(got, "");
  } else {
    EXPECT_TRUE(usable.contains(got)) << "\"" << got << "\" is no address of this machine";
  }
  EXPECT_EQ(LanAddress().Get(), got);
}

}  // namespace
}  // namespace kv::netdiag
