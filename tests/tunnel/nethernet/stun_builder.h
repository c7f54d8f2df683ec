// Builds STUN messages for the NetherNet tests: a Binding request with any attributes in any
// order, and MESSAGE-INTEGRITY computed over the message as RFC 5389 prescribes (or any bytes
// a test wants instead).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/crypto.h"

namespace kv::tunnel::nethernet::testing {

class StunBuilder {
 public:
  explicit StunBuilder(std::uint16_t type = 0x0001) : msg_(20, '\0') {
    msg_[0] = static_cast<char>(type >> 8);
    msg_[1] = static_cast<char>(type & 0xff);
    put32(4, 0x2112A442);
    for (int i = 8; i < 20; ++i) msg_[i] = static_cast<char>(i * 7);
  }
  StunBuilder& Attr(std::uint16_t type, const std::string& value) {
    std::string a(4, '\0');
    a[0] = static_cast<char>(type >> 8);
    a[1] = static_cast<char>(type & 0xff);
    a[2] = static_cast<char>(value.size() >> 8);
    a[3] = static_cast<char>(value.size() & 0xff);
    msg_ += a + value;
    msg_.append((4 - value.size() % 4) % 4, '\0');
    fixLength();
    return *this;
  }
  StunBuilder& Username(const std::string& name) { return Attr(0x0006, name); }
  // MESSAGE-INTEGRITY over the message so far under `key`.
  StunBuilder& Integrity(const std::string& key) {
    std::string copy = msg_;
    std::size_t len = copy.size() - 20 + 24;
    copy[2] = static_cast<char>(len >> 8);
    copy[3] = static_cast<char>(len & 0xff);
    auto mac = base::HmacSha1(key, copy);
    return Attr(0x0008, std::string(mac.begin(), mac.end()));
  }
  // FINGERPRINT-like trailer: a 4-byte attribute the router ignores.
  StunBuilder& Fingerprint() { return Attr(0x8028, std::string("\x01\x02\x03\x04", 4)); }
  std::string Bytes() const { return msg_; }

 private:
  void put32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) msg_[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  }
  void fixLength() {
    std::size_t len = msg_.size() - 20;
    msg_[2] = static_cast<char>(len >> 8);
    msg_[3] = static_cast<char>(len & 0xff);
  }
  std::string msg_;
};

// A valid ICE connectivity check for server ufrag `s`, client ufrag `c`, password `pwd`.
inline std::string StunCheck(const std::string& s, const std::string& c, const std::string& pwd) {
  return StunBuilder().Username(s + ":" + c).Integrity(pwd).Fingerprint().Bytes();
}

}  // namespace kv::tunnel::nethernet::testing
