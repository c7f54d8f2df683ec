// The route toward the internet, as the system would choose it.
#pragma once

#include <optional>
#include <string>

namespace kv::netdiag::detail {

// The local IPv4 address of a UDP socket connected to 8.8.8.8:53; no packet leaves the PC.
// Nothing when the system has no route there.
std::optional<std::string> DefaultRouteSource();

}  // namespace kv::netdiag::detail
