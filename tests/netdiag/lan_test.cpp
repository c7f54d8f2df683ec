#include "netdiag/lan.h"

#include <gtest/gtest.h>

#include <regex>

namespace kv::netdiag {
namespace {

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

TEST(LanTest, AnswersADottedAddressOrNothingAndCachesIt) {
  auto first = LanIPv4();
  if (!first.empty()) {
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << first;
    EXPECT_NE(first.rfind("127.", 0), 0u);
  }
  EXPECT_EQ(LanIPv4(), first);
}

}  // namespace
}  // namespace kv::netdiag
