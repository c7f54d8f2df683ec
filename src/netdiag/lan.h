// This PC's LAN address.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/netif.h"

namespace kv::netdiag {

// The LAN IPv4 address in dotted form, or "" when none is found. Cached for 30 s (an empty
// result too).
std::string LanIPv4();

// The choice LanIPv4 makes: the route's source address when it is a usable IPv4 address, else
// the first usable IPv4 address of an interface that is up and not a loopback, in the order the
// system lists them; "" when there is none. Usable: not loopback, unspecified, link-local
// (169.254.0.0/16) or multicast.
std::string PickLanIPv4(const std::optional<std::string>& route_source,
                        const std::vector<platform::NetInterface>& interfaces);

}  // namespace kv::netdiag
