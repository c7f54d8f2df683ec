// Where the panel learns this PC's public address: five IP-echo services, asked in order until
// one answers with a bare address. The endpoints are read at every detection, so a test (or a
// later preference) can aim them elsewhere. Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include "base/context.h"

namespace kv::webpanel {

struct ReachabilitySettings {
  // Each answers a plain GET with the caller's public address as bare text.
  std::array<std::string, 5> ip_echo_urls = {
      "https://api.ipify.org",         "https://icanhazip.com", "https://ifconfig.me/ip",
      "https://checkip.amazonaws.com", "https://ipinfo.io/ip",
  };
};

ReachabilitySettings GetReachabilitySettings();
void SetReachabilitySettings(ReachabilitySettings s);

// Each echo request may take this long in all.
inline constexpr std::chrono::seconds kIPEchoTimeout{6};
// An echo body longer than this is no address: the request ends there and the body is dropped.
inline constexpr std::size_t kIPEchoMaxBody = 64;

// The PC's public IP as the first usable echo service wrote it (trimmed), or "" when none
// answered with an IPv4 or IPv6 address. Asks nothing once `ctx` is done.
std::string publicIP(const Context& ctx);

}  // namespace kv::webpanel
