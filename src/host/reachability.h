// Reachability: where the web panel can be reached from outside (its tunnel or this PC's
// public address), written into each of this PC's server records of the account, and the last
// public addresses of the servers' game tunnels. Every method may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"

namespace kv::host {

class Host;

// Where this PC's public address is learnt: five IP-echo services, asked in order until one
// answers with a bare address.
struct ReachabilitySettings {
  // Each answers a plain GET with the caller's public address as bare text.
  std::array<std::string, 5> ip_echo_urls = {
      "https://api.ipify.org",         "https://icanhazip.com", "https://ifconfig.me/ip",
      "https://checkip.amazonaws.com", "https://ipinfo.io/ip",
  };

  // The services above, or `urls` when it names any (fewer are asked in turn to fill the five
  // attempts).
  static ReachabilitySettings WithEchoURLs(const std::vector<std::string>& urls);
};

// Each echo request may take this long in all.
inline constexpr std::chrono::seconds kIPEchoTimeout{6};
// An echo body longer than this is no address: the request ends there and the body is dropped.
inline constexpr std::size_t kIPEchoMaxBody = 64;

// The PC's public IP as the first usable echo service wrote it (trimmed), or "" when none
// answered with an IPv4 or IPv6 address. Asks nothing once `ctx` is done.
std::string DetectPublicIP(const Context& ctx, const ReachabilitySettings& settings);

class Publisher {
 public:
  Publisher(Host& host, ReachabilitySettings settings);
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Publishes the panel's reachable address once, in the calling thread: the public IP and the
  // panel's tunnel are looked up afresh, and every server of this PC whose record names
  // another address gets the new one. Nothing happens without servers; ends early with `ctx`.
  void Publish(const Context& ctx);
  // The panel's address through its tunnel (while the tunnel runs on this PC) or the public
  // IP; "" while none is known. Never touches the network.
  std::string RemoteURL() const;
  // The public IP the last publish detected, or "".
  std::string PublicIP() const;

  // Remembers (or, for "", forgets) the public address of a server's game tunnel.
  void RememberGameTunnelAddress(std::int64_t id, const std::string& address);
  std::string GameTunnelAddress(std::int64_t id) const;

 private:
  std::string resolveWebpanelTunnelURL(const Context& ctx);
  bool webpanelTunnelActive() const;

  Host& host_;
  const ReachabilitySettings settings_;
  mutable std::mutex mu_;  // guards the fields below
  std::string tunnel_url_;
  std::string public_url_;
  std::string public_ip_;
  std::map<std::int64_t, std::string> game_tunnel_addresses_;
};

}  // namespace kv::host
