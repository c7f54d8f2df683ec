#include "tunnel/nethernet/ip.h"

#include "net/ip.h"

namespace kv::tunnel::nethernet {

namespace ip = boost::asio::ip;

bool IsIPv4(const ip::address& a) { return net::Unmapped(a).is_v4(); }

std::string IPText(const ip::address& a) {
  ip::address u = net::Unmapped(a);
  if (u.is_v4()) return u.to_v4().to_string();
  ip::address_v6 v6 = u.to_v6();
  v6.scope_id(0);
  return v6.to_string();
}

bool SameIP(const ip::address& a, const ip::address& b) {
  ip::address x = net::Unmapped(a), y = net::Unmapped(b);
  if (x.is_v4() != y.is_v4()) return false;
  if (x.is_v4()) return x.to_v4() == y.to_v4();
  return x.to_v6().to_bytes() == y.to_v6().to_bytes();
}

std::optional<ip::address> ParseIP(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

bool IsLoopbackIP(const ip::address& a) { return net::Unmapped(a).is_loopback(); }
bool IsUnspecifiedIP(const ip::address& a) { return net::Unmapped(a).is_unspecified(); }

}  // namespace kv::tunnel::nethernet
