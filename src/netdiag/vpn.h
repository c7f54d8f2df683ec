// Whether a VPN adapter is up and carries the default route. The terminal UI warns the user
// before and after a failed tunnel start and reports "vpn_detected".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/netif.h"

namespace kv::netdiag {

enum class Confidence { kNone = 0, kLow = 1, kHigh = 2 };
// "None", "Low" or "High".
std::string_view ConfidenceText(Confidence c);

struct VPNDetection {
  bool found = false;
  Confidence confidence = Confidence::kNone;
  // The vendor, else the adapter's own name; "" for a generic tunnel name (callers then speak
  // of "a VPN") and when nothing was found.
  std::string vendor;
  std::string reason = "none";  // "default-route", "adapter-up" or "none"
};

// Looks at this PC's interfaces and default route.
VPNDetection Detect();

// The decision Detect makes from the interfaces the system listed (or failed to list) and the
// local address of the default route (nothing when there is none).
VPNDetection DetectFrom(const Result<std::vector<platform::NetInterface>>& interfaces,
                        const std::optional<std::string>& default_route_addr);

// The VPN vendor an adapter name points at ("" when none): the first row of the vendor table
// whose key the lower-cased name contains.
std::string VendorOf(std::string_view adapter_name);
// tun, tap, wg, utun, ppp or ipsec in any letter case, followed by optional digits.
bool IsGenericTunnelName(std::string_view adapter_name);

}  // namespace kv::netdiag
