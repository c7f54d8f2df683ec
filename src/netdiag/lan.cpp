#include "netdiag/lan.h"

#include <boost/asio.hpp>
#include <chrono>
#include <mutex>
#include <optional>

#include "net/ip.h"
#include "netdiag/detail/route.h"

namespace kv::netdiag {

namespace asio = boost::asio;

namespace {

// An IPv4 address, also when written as an IPv4-mapped IPv6 address.
std::optional<asio::ip::address_v4> parseV4(const std::string& text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return net::AsV4(a);
}

bool usableV4(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  bool link_local = b[0] == 169 && b[1] == 254;
  return !a.is_loopback() && !a.is_unspecified() && !a.is_multicast() && !link_local;
}

constexpr auto kRemember = std::chrono::seconds(30);

}  // namespace

namespace detail {

std::optional<std::string> DefaultRouteSource() {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  s.connect({asio::ip::make_address_v4("8.8.8.8"), 53}, ec);
  if (ec) return std::nullopt;
  auto local = s.local_endpoint(ec).address();
  if (ec) return std::nullopt;
  return local.to_string();
}

}  // namespace detail

std::string PickLanIPv4(const std::optional<std::string>& route_source,
                        const std::vector<platform::NetInterface>& interfaces) {
  if (route_source) {
    if (auto a = parseV4(*route_source); a && usableV4(*a)) return a->to_string();
  }
  for (const auto& itf : interfaces) {
    if (!itf.up || itf.loopback) continue;
    for (const auto& addr : itf.addrs) {
      if (!addr.v4) continue;
      if (auto a = parseV4(addr.ip); a && usableV4(*a)) return a->to_string();
    }
  }
  return "";
}

std::string SearchLanIPv4() {
  auto route = detail::DefaultRouteSource();
  if (auto a = route ? parseV4(*route) : std::nullopt; a && usableV4(*a)) return a->to_string();
  auto list = platform::ListInterfaces();
  return list ? PickLanIPv4(std::nullopt, *list) : std::string();
}

LanAddress::LanAddress(std::function<std::string()> search,
                       std::shared_ptr<const base::Clock> clock)
    : search_(std::move(search)), clock_(std::move(clock)) {}

std::string LanAddress::Get() {
  auto now = clock_->Now();
  {
    std::lock_guard lk(mu_);
    if (found_ && now - found_->first < kRemember) return found_->second;
  }
  std::string found = search_();
  std::lock_guard lk(mu_);
  found_ = {now, found};
  return found;
}

}  // namespace kv::netdiag
