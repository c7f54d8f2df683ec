#include "netdiag/lan.h"

#include <boost/asio.hpp>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/netif.h"

namespace kv::netdiag {

namespace asio = boost::asio;

namespace {

bool usableV4(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  bool link_local = b[0] == 169 && b[1] == 254;
  return !a.is_loopback() && !a.is_unspecified() && !a.is_multicast() && !link_local;
}

// The address the system would send from toward the internet; no packet leaves the PC.
std::optional<std::string> routeSource() {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  s.connect({asio::ip::make_address_v4("8.8.8.8"), 53}, ec);
  if (ec) return std::nullopt;
  auto local = s.local_endpoint(ec).address();
  if (ec || !local.is_v4() || !usableV4(local.to_v4())) return std::nullopt;
  return local.to_string();
}

std::string search() {
  if (auto r = routeSource()) return *r;
  auto list = platform::ListInterfaces();
  if (!list) return "";
  for (const auto& itf : *list) {
    if (!itf.up || itf.loopback) continue;
    for (const auto& a : itf.addrs) {
      if (!a.v4) continue;
      boost::system::error_code ec;
      auto ip = asio::ip::make_address_v4(a.ip, ec);
      if (!ec && usableV4(ip)) return a.ip;
    }
  }
  return "";
}

std::mutex g_mu;
std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> g_cache;

}  // namespace

std::string LanIPv4() {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(g_mu);
    if (g_cache && now - g_cache->first < std::chrono::seconds(30)) return g_cache->second;
  }
  auto found = search();
  std::lock_guard lk(g_mu);
  g_cache = {now, found};
  return found;
}

}  // namespace kv::netdiag
