#include "netdiag/vpn.h"

#include <utility>

#include "base/ip_address.h"
#include "base/strings.h"
#include "netdiag/detail/route.h"

namespace kv::netdiag {

namespace {

constexpr std::pair<std::string_view, std::string_view> kVendors[] = {
    {"nordlynx", "NordVPN"},
    {"nordvpn", "NordVPN"},
    {"protonvpn", "Proton VPN"},
    {"proton", "Proton VPN"},
    {"expressvpn", "ExpressVPN"},
    {"surfshark", "Surfshark"},
    {"mullvad", "Mullvad"},
    {"cyberghost", "CyberGhost"},
    {"windscribe", "Windscribe"},
    {"tunnelbear", "TunnelBear"},
    {"hotspotshield", "Hotspot Shield"},
    {"privateinternetaccess", "Private Internet Access"},
    {"warp", "Cloudflare WARP"},
    {"tailscale", "Tailscale"},
    {"zerotier", "ZeroTier"},
    {"hamachi", "Hamachi"},
    {"radmin", "Radmin VPN"},
    {"openvpn", "OpenVPN"},
    {"wireguard", "WireGuard"},
    {"fortissl", "FortiClient VPN"},
    {"forticlient", "FortiClient VPN"},
    {"globalprotect", "GlobalProtect"},
    {"pangp", "GlobalProtect"},
    {"anyconnect", "Cisco AnyConnect"},
};

// Pseudo-interfaces of IPv6 transition and the loopback are never VPNs.
constexpr std::string_view kExcluded[] = {"teredo", "isatap", "6to4", "loopback"};

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::optional<base::IPAddress> parse(const std::string& text) {
  auto a = base::IPAddress::Parse(text);
  if (!a) return std::nullopt;
  return a->Unmapped();
}

bool routable(const base::IPAddress& a) { return !a.IsLoopback() && !a.IsLinkLocal(); }

struct Candidate {
  const platform::NetInterface* adapter;
  std::string vendor;
};

// The name reported for a candidate: its vendor, else its own name unless that is generic.
std::string reportedName(const Candidate& c) {
  if (!c.vendor.empty()) return c.vendor;
  if (IsGenericTunnelName(c.adapter->name)) return "";
  return c.adapter->name;
}

}  // namespace

std::string_view ConfidenceText(Confidence c) {
  switch (c) {
    case Confidence::kHigh:
      return "High";
    case Confidence::kLow:
      return "Low";
    default:
      return "None";
  }
}

std::string VendorOf(std::string_view adapter_name) {
  std::string lower = base::ToLower(adapter_name);
  for (const auto& [key, vendor] : kVendors) {
    if (contains(lower, key)) return std::string(vendor);
  }
  return "";
}

bool IsGenericTunnelName(std::string_view name) {
  std::string lower = base::ToLower(name);
  std::string_view word = lower;
  while (!word.empty() && word.back() >= '0' && word.back() <= '9') word.remove_suffix(1);
  for (std::string_view w : {"tun", "tap", "wg", "utun", "ppp", "ipsec"}) {
    if (word == w) return true;
  }
  return false;
}

VPNDetection DetectFrom(const Result<std::vector<platform::NetInterface>>& interfaces,
                        const std::optional<std::string>& default_route_addr) {
  if (!interfaces) return {};
  std::vector<Candidate> candidates;
  for (const auto& itf : *interfaces) {
    if (!itf.up || itf.loopback) continue;
    std::string lower = base::ToLower(itf.name);
    bool excluded = false;
    for (auto word : kExcluded) excluded = excluded || contains(lower, word);
    if (excluded) continue;
    std::string vendor = VendorOf(itf.name);
    if (vendor.empty() && !IsGenericTunnelName(itf.name) && !contains(lower, "vpn")) continue;
    bool has_routable = false;
    for (const auto& a : itf.addrs) {
      auto parsed = parse(a.ip);
      has_routable = has_routable || (parsed && routable(*parsed));
    }
    if (has_routable) candidates.push_back({&itf, std::move(vendor)});
  }
  if (candidates.empty()) return {};

  if (auto route = default_route_addr ? parse(*default_route_addr) : std::nullopt) {
    for (const auto& c : candidates) {
      for (const auto& a : c.adapter->addrs) {
        if (parse(a.ip) == route) {
          return {true, Confidence::kHigh, reportedName(c), "default-route"};
        }
      }
    }
  }
  return {true, Confidence::kLow, reportedName(candidates.front()), "adapter-up"};
}

VPNDetection Detect() {
  auto interfaces = platform::ListInterfaces();
  if (!interfaces) return {};
  return DetectFrom(interfaces, detail::DefaultRouteSource());
}

}  // namespace kv::netdiag
