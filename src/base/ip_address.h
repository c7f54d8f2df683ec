// An IPv4 or IPv6 address as text from a peer or a setting: parsed, compared and written back
// without the socket library in every file that only needs an address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::base {

class IPAddress {
 public:
  // Dotted IPv4 or IPv6 text (an IPv6 zone such as "%eth0" is accepted and kept); nothing for
  // anything else, host names included.
  static std::optional<IPAddress> Parse(std::string_view text);

  bool IsV4() const { return v4_; }
  bool IsV6() const { return !v4_; }
  // An IPv4 address written as IPv4-mapped IPv6 (::ffff:a.b.c.d) is that IPv4 address; any
  // other address is itself.
  IPAddress Unmapped() const;
  // 127.0.0.0/8 or ::1 (an IPv4-mapped loopback only once unmapped).
  bool IsLoopback() const;
  // 169.254.0.0/16 or fe80::/10.
  bool IsLinkLocal() const;
  bool HasZone() const { return scope_ != 0 || !zone_.empty(); }
  // IPv4 in the last 4 bytes of the mapped form; IPv6 as it is.
  const std::array<std::uint8_t, 16>& Bytes() const { return bytes_; }
  // The canonical text (IPv6 compressed, lower case, zone after "%").
  std::string ToString() const;
  // The address with all but the first `bits` of its IPv6 bytes cleared (IPv6 only).
  IPAddress V6Prefix(int bits) const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  bool v4_ = false;
  std::uint32_t scope_ = 0;
  std::string zone_;
};

}  // namespace kv::base
