// Address helpers shared by the NetherNet adapter: IPv4-mapped IPv6 addresses count as IPv4
// everywhere, zones never reach a text form, and equality ignores zones.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kv::tunnel::nethernet {

// IPv4, counting IPv4-mapped IPv6 as IPv4.
bool IsIPv4(const boost::asio::ip::address& a);
// Dotted decimal for IPv4 (mapped too), the compressed form for IPv6, never a zone.
std::string IPText(const boost::asio::ip::address& a);
// Same address, IPv4-mapped and plain IPv4 alike, zones ignored.
bool SameIP(const boost::asio::ip::address& a, const boost::asio::ip::address& b);
// An IP address literal without a zone; host names and zoned addresses give nothing.
std::optional<boost::asio::ip::address> ParseIP(std::string_view text);
// Loopback, counting IPv4-mapped forms.
bool IsLoopbackIP(const boost::asio::ip::address& a);
bool IsUnspecifiedIP(const boost::asio::ip::address& a);

}  // namespace kv::tunnel::nethernet
