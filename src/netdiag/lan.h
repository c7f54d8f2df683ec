// This PC's LAN address.
#pragma once

#include <string>

namespace kv::netdiag {

// The LAN IPv4 address in dotted form, or "" when none is found. Cached for 30 s.
std::string LanIPv4();

}  // namespace kv::netdiag
