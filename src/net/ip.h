// Socket addresses as the program compares them: an IPv4 address written as IPv4-mapped IPv6
// (::ffff:a.b.c.d, as a dual-stack socket reports an IPv4 peer) is that IPv4 address.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>

namespace kv::net {

// The IPv4 address of an IPv4-mapped IPv6 address; any other address as it is.
inline boost::asio::ip::address Unmapped(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// The address as IPv4, mapped forms included; nothing for any other IPv6 address.
inline std::optional<boost::asio::ip::address_v4> AsV4(const boost::asio::ip::address& a) {
  auto u = Unmapped(a);
  if (u.is_v4()) return u.to_v4();
  return std::nullopt;
}

}  // namespace kv::net
