#include "tunnel/nethernet/stun.h"

#include "base/crypto.h"
#include "base/strings.h"

namespace kv::tunnel::nethernet {

namespace {

std::uint16_t stunU16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(d[at]) << 8) |
                                    static_cast<unsigned char>(d[at + 1]));
}

std::uint32_t stunU32(std::string_view d, std::size_t at) {
  return (static_cast<std::uint32_t>(stunU16(d, at)) << 16) | stunU16(d, at + 2);
}

std::size_t stunPadded(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

// A Binding request whose length field matches the datagram.
bool stunWellFormedRequest(std::string_view d) {
  if (!StunShaped(d) || stunU16(d, 0) != kStunBindingRequest) return false;
  std::size_t len = stunU16(d, 2);
  return 20 + len == d.size() && len % 4 == 0;
}

}  // namespace

bool StunShaped(std::string_view d) {
  return d.size() >= 20 && (static_cast<unsigned char>(d[0]) & 0xC0) == 0 &&
         stunU32(d, 4) == kStunMagicCookie;
}

std::string NetherNetServerUfrag(std::string_view d) {
  if (!stunWellFormedRequest(d)) return {};
  std::size_t at = 20;
  while (at + 4 <= d.size()) {
    std::uint16_t type = stunU16(d, at);
    std::size_t len = stunU16(d, at + 2);
    if (len > d.size() - at - 4) return {};
    if (type != kStunUsername) {
      at += 4 + stunPadded(len);
      continue;
    }
    std::string_view name = d.substr(at + 4, len);
    if (!base::IsValidUTF8(name)) return {};
    std::size_t colon = name.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    return std::string(name.substr(0, colon));
  }
  return {};
}

bool AuthenticateNetherNetSTUN(std::string_view d, const NetherNetBinding& binding) {
  if (binding.server_ufrag.empty() || NetherNetServerUfrag(d) != binding.server_ufrag) {
    return false;
  }
  const std::string expected_name = binding.server_ufrag + ":" + binding.client_ufrag;
  bool name_match = false;
  std::size_t at = 20;
  while (at + 4 <= d.size()) {
    std::uint16_t type = stunU16(d, at);
    std::size_t len = stunU16(d, at + 2);
    if (len > d.size() - at - 4) return false;
    if (type == kStunUsername) {
      name_match = d.substr(at + 4, len) == expected_name;
    } else if (type == kStunMessageIntegrity) {
      if (!name_match || len != 20) return false;
      std::string signed_part(d.substr(0, at));
      std::size_t patched = at + 4;  // the length when the message ends after this attribute
      signed_part[2] = static_cast<char>((patched >> 8) & 0xFF);
      signed_part[3] = static_cast<char>(patched & 0xFF);
      base::Bytes mac = base::HmacSha1(binding.password, signed_part);
      std::string_view got = d.substr(at + 4, 20);
      return base::ConstantTimeEqual(
          std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()), got);
    }
    at += 4 + stunPadded(len);
  }
  return false;
}

}  // namespace kv::tunnel::nethernet
