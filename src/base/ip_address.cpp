#include "base/ip_address.h"

#include <algorithm>
#include <cctype>
#include <boost/asio/ip/address.hpp>

namespace kv::base {

namespace {

namespace ipaddr = boost::asio::ip;

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  // Windows' own parser, which Boost.Asio uses there, also takes "[::1]" and "1.2.3.4:80": an
  // address is hex digits, dots and colons, and a zone after "%".
  std::string_view addr = text.substr(0, text.find('%'));
  if (addr.empty() || !std::all_of(addr.begin(), addr.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ':';
      })) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto a = ipaddr::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  IPAddress out;
  if (a.is_v4()) {
    // Nor the old short forms ("1.2.3" for 1.2.0.3) that Windows still reads.
    if (addr.find(':') != std::string_view::npos || std::count(addr.begin(), addr.end(), '.') != 3) {
      return std::nullopt;
    }
    out.v4_ = true;
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.bytes_.begin());
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes_.begin() + 12);
  } else {
    out.bytes_ = a.to_v6().to_bytes();
    out.scope_ = a.to_v6().scope_id();
    if (auto pct = text.find('%'); pct != std::string_view::npos) out.zone_ = text.substr(pct + 1);
  }
  return out;
}

IPAddress IPAddress::Unmapped() const {
  if (v4_ || HasZone() || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin())) {
    return *this;
  }
  IPAddress out = *this;
  out.v4_ = true;
  return out;
}

bool IPAddress::IsLoopback() const {
  if (v4_) return bytes_[12] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return bytes_ == one;
}

bool IPAddress::IsLinkLocal() const {
  if (v4_) return bytes_[12] == 169 && bytes_[13] == 254;
  return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

std::string IPAddress::ToString() const {
  if (v4_) {
    ipaddr::address_v4::bytes_type b;
    std::copy(bytes_.begin() + 12, bytes_.end(), b.begin());
    return ipaddr::address_v4(b).to_string();
  }
  std::string out = ipaddr::address_v6(bytes_).to_string();
  if (!zone_.empty()) {
    out += "%" + zone_;
  } else if (scope_ != 0) {
    out += "%" + std::to_string(scope_);
  }
  return out;
}

IPAddress IPAddress::V6Prefix(int bits) const {
  IPAddress out = *this;
  if (v4_) return out;
  bits = std::clamp(bits, 0, 128);
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    out.bytes_[static_cast<size_t>(i)] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  out.scope_ = 0;
  out.zone_.clear();
  return out;
}

}  // namespace kv::base
