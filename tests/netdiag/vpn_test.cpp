#include "netdiag/vpn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/spawn.h"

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

// Inside a network namespace that DetectReadsTheAdaptersAndRouteOfThisMachine made: prints
// what Detect finds there. Skipped anywhere else.
TEST(VPNTest, ProbeOfANamespace) {
  if (std::getenv("KV_VPN_PROBE") == nullptr) GTEST_SKIP() << "runs inside a probe namespace";
  auto got = Detect();
  std::printf("vpn: %d %s [%s] %s\n", got.found ? 1 : 0,
              std::string(ConfidenceText(got.confidence)).c_str(), got.vendor.c_str(),
              got.reason.c_str());
}

// Detect reads the adapters and the default route of the machine it runs on: in a network
// namespace of its own holding a plain adapter and another one, each time with the default
// route on one of them, it tells what the adapters and the route there say.
TEST(VPNTest, DetectReadsTheAdaptersAndRouteOfThisMachine) {
  const std::string unshare = platform::LookPath("unshare");
  std::string ip = platform::LookPath("ip");
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip"}) {
    if (ip.empty() && std::filesystem::exists(p)) ip = p;
  }
  if (unshare.empty() || ip.empty()) GTEST_SKIP() << "needs unshare and ip";
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec);

  struct Case {
    const char* name;
    const char* other;  // the second adapter
    const char* route;  // the adapter of the default route
    const char* want;
  };
  const Case cases[] = {
      {"route on a generic tunnel", "wg0", "wg0", "vpn: 1 High [] default-route"},
      {"route on the plain adapter", "wg0", "lan0", "vpn: 1 Low [] adapter-up"},
      {"route on a vendor's adapter", "NordLynx", "NordLynx",
       "vpn: 1 High [NordVPN] default-route"},
      {"no tunnel at all", "eth9", "lan0", "vpn: 0 None [] none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string other = c.other;
    const std::string setup =
        "set -e; ip link add lan0 type veth peer name " + other +
        "; ip addr add 192.168.77.5/24 dev lan0; ip addr add 10.77.0.2/24 dev " + other +
        "; ip link set lan0 up; ip link set " + other + " up; ip route add default dev " + c.route +
        "; exec env KV_VPN_PROBE=1 \"$0\" --gtest_filter=VPNTest.ProbeOfANamespace";
    auto dir = std::filesystem::path(ip).parent_path().string();
    auto out =
        platform::RunCaptured({.program = unshare,
                               .args = {"-rn", "/bin/sh", "-c", setup, self},
                               .env = std::vector<std::string>{"PATH=" + dir + ":/usr/bin:/bin"}},
                              std::chrono::seconds(60));
    ASSERT_TRUE(out.has_value()) << out.error().What();
    // Without user namespaces or virtual adapters the probe never starts.
    if (out->find("ProbeOfANamespace") == std::string::npos) {
      GTEST_SKIP() << "no network namespace of our own here: " << *out;
    }
    EXPECT_NE(out->find(std::string(c.want) + "\n"), std::string::npos) << *out;
  }
}

}  // namespace
}  // namespace kv::netdiag
