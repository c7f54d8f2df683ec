#include "netdiag/vpn.h"

#include <gtest/gtest.h>

#include "netdiag/detail/route.h"

namespace kv::netdiag {
namespace {

using platform::NetInterface;

NetInterface up(const char* name, std::vector<std::string> ips) {
  NetInterface n{name, true, false, {}};
  for (auto& ip : ips) n.addrs.push_back({ip, ip.find(':') == std::string::npos});
  return n;
}

TEST(VPNTest, DecidesFromAdaptersAndTheDefaultRoute) {
  const NetInterface eth = up("eth0", {"192.168.1.5"});
  NetInterface down_tun = up("tun0", {"10.8.0.2"});
  down_tun.up = false;
  NetInterface loop = up("wg9", {"10.9.0.2"});
  loop.loopback = true;

  struct Case {
    const char* name;
    std::vector<NetInterface> adapters;
    std::optional<std::string> route;
    VPNDetection want;
  };
  const Case cases[] = {
      {"vendor adapter carries the default route",
       {eth, up("NordLynx", {"10.5.0.2"})},
       "10.5.0.2",
       {true, Confidence::kHigh, "NordVPN", "default-route"}},
      {"the route as an IPv4-mapped address",
       {eth, up("Mullvad Tunnel", {"10.64.0.3"})},
       "::ffff:10.64.0.3",
       {true, Confidence::kHigh, "Mullvad", "default-route"}},
      {"generic adapter up without the route",
       {eth, up("wg0", {"10.7.0.2"})},
       "192.168.1.5",
       {true, Confidence::kLow, "", "adapter-up"}},
      {"no default route at all",
       {eth, up("corp-vpn", {"10.1.1.1"})},
       std::nullopt,
       {true, Confidence::kLow, "corp-vpn", "adapter-up"}},
      {"first candidate named when none carries the route",
       {up("Tailscale", {"100.64.0.1"}), up("ZeroTier One", {"172.22.0.9"})},
       "192.168.1.5",
       {true, Confidence::kLow, "Tailscale", "adapter-up"}},
      {"second candidate carries the route",
       {up("Tailscale", {"100.64.0.1"}), up("ZeroTier One", {"172.22.0.9"})},
       "172.22.0.9",
       {true, Confidence::kHigh, "ZeroTier", "default-route"}},
      {"teredo is ignored although it is up",
       {eth, up("Teredo Tunneling Pseudo-Interface", {"2001:0:2851:782c::1"})},
       "192.168.1.5",
       {}},
      {"only a link-local address",
       {eth, up("ProtonVPN", {"169.254.3.4", "fe80::5"})},
       "169.254.3.4",
       {}},
      {"a routable IPv6 address counts",
       {eth, up("utun3", {"fe80::1", "fd7a:115c::2"})},
       "192.168.1.5",
       {true, Confidence::kLow, "", "adapter-up"}},
      {"down and loopback adapters are ignored", {eth, down_tun, loop}, "10.8.0.2", {}},
      {"plain adapters only", {eth, up("docker0", {"172.17.0.1"})}, "192.168.1.5", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DetectFrom(c.adapters, c.route);
    EXPECT_EQ(got.found, c.want.found);
    EXPECT_EQ(ConfidenceText(got.confidence), ConfidenceText(c.want.confidence));
    EXPECT_EQ(got.vendor, c.want.vendor);
    EXPECT_EQ(got.reason, c.want.reason);
  }
  auto failed =
      DetectFrom(Result<std::vector<NetInterface>>(std::unexpected(Error("no"))), "10.0.0.1");
  EXPECT_FALSE(failed.found);
  EXPECT_EQ(failed.reason, "none");
}

TEST(VPNTest, NamesVendorsAndGenericTunnels) {
  const std::pair<const char*, const char*> vendors[] = {
      {"ProtonVPN TUN", "Proton VPN"},
      {"Cloudflare WARP", "Cloudflare WARP"},
      {"PANGP Virtual Ethernet", "GlobalProtect"},
      {"Cisco AnyConnect", "Cisco AnyConnect"},
      {"OpenVPN Data Channel Offload", "OpenVPN"},
      {"eth0", ""},
  };
  for (const auto& [name, vendor] : vendors) EXPECT_EQ(VendorOf(name), vendor) << name;

  for (const char* yes : {"tun0", "TAP12", "wg", "utun", "ppp0", "IPsec1"}) {
    EXPECT_TRUE(IsGenericTunnelName(yes)) << yes;
  }
  for (const char* no : {"tunnel0", "wg0a", "eth0", "0", ""}) {
    EXPECT_FALSE(IsGenericTunnelName(no)) << no;
  }
  EXPECT_EQ(ConfidenceText(Confidence::kNone), "None");
}

TEST(VPNTest, DetectLooksAtThisMachine) {
  auto interfaces = platform::ListInterfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error().What();
  auto route = detail::DefaultRouteSource();
  if (route) {
    // The default route's source is an address of an interface of this machine that is up.
    bool owned = false;
    for (const auto& itf : *interfaces) {
      for (const auto& a : itf.addrs) owned = owned || (itf.up && a.ip == *route);
    }
    EXPECT_TRUE(owned) << *route << " is no address of this machine";
  }
  auto got = Detect();
  auto want = DetectFrom(interfaces, route);
  EXPECT_EQ(got.found, want.found);
  EXPECT_EQ(ConfidenceText(got.confidence), ConfidenceText(want.confidence));
  EXPECT_EQ(got.vendor, want.vendor);
  EXPECT_EQ(got.reason, want.reason);
}

}  // namespace
}  // namespace kv::netdiag
