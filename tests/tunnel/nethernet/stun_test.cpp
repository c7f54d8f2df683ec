// The STUN checks of the NetherNet router, from built messages.
#include "tunnel/nethernet/stun.h"

#include <gtest/gtest.h>

#include "tunnel/nethernet/stun_builder.h"

namespace kv::tunnel::nethernet {
namespace {

using testing::StunBuilder;
using testing::StunCheck;

const NetherNetBinding kBinding{.server_ufrag = "BdsU",
                                .client_ufrag = "Pl4y",
                                .password = "0123456789abcdefghijkl",
                                .target = {}};

std::string withByte(std::string s, std::size_t at, char c) {
  s[at] = c;
  return s;
}

std::string withLength(std::string s, std::size_t len) {
  s[2] = static_cast<char>(len >> 8);
  s[3] = static_cast<char>(len & 0xff);
  return s;
}

TEST(NetherNetStunTest, ServerUfragTable) {
  const std::string good = StunCheck("BdsU", "Pl4y", kBinding.password);
  struct Case {
    const char* name;
    std::string datagram;
    std::string want;
  } cases[] = {
      {"valid check", good, "BdsU"},
      {"first USERNAME decides", StunBuilder().Username("First:x").Username("Second:y").Bytes(),
       "First"},
      {"USERNAME after other attributes", StunBuilder().Fingerprint().Username("A:b").Bytes(), "A"},
      {"no colon", StunBuilder().Username("nocolon").Bytes(), ""},
      {"colon first", StunBuilder().Username(":x").Bytes(), ""},
      {"not UTF-8", StunBuilder().Username("\xff:x").Bytes(), ""},
      {"no USERNAME", StunBuilder().Fingerprint().Bytes(), ""},
      {"Binding response", StunBuilder(0x0101).Username("A:b").Bytes(), ""},
      {"length field too short", withByte(good, 3, static_cast<char>(good[3] - 4)), ""},
      {"datagram longer than its length", good + std::string(4, '\0'), ""},
      {"length not a multiple of 4", withLength(StunBuilder().Username("A:b").Bytes() + "x", 9),
       ""},
      {"no magic cookie", withByte(good, 4, 0), ""},
      {"top bits set", withByte(good, 0, static_cast<char>(0x40)), ""},
      {"attribute past the end",
       withByte(StunBuilder().Username("A:b").Bytes(), 23, static_cast<char>(40)), ""},
      {"shorter than a header", good.substr(0, 19), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NetherNetServerUfrag(c.datagram), c.want) << c.name;
}

TEST(NetherNetStunTest, AuthenticateTable) {
  const std::string& pwd = kBinding.password;
  std::string good = StunCheck("BdsU", "Pl4y", pwd);
  std::string flipped_mac = good;
  flipped_mac[flipped_mac.size() - 12] ^= 1;  // inside MESSAGE-INTEGRITY, before FINGERPRINT
  struct Case {
    const char* name;
    std::string datagram;
    bool ok;
  } cases[] = {
      {"valid check", good, true},
      {"without FINGERPRINT", StunBuilder().Username("BdsU:Pl4y").Integrity(pwd).Bytes(), true},
      {"other attributes before",
       StunBuilder().Attr(0x0024, "prio").Username("BdsU:Pl4y").Integrity(pwd).Bytes(), true},
      {"wrong password", StunCheck("BdsU", "Pl4y", pwd + "x"), false},
      {"flipped MAC byte", flipped_mac, false},
      {"wrong client ufrag", StunCheck("BdsU", "Othr", pwd), false},
      {"other server ufrag", StunCheck("Othr", "Pl4y", pwd), false},
      {"no MESSAGE-INTEGRITY", StunBuilder().Username("BdsU:Pl4y").Fingerprint().Bytes(), false},
      {"MESSAGE-INTEGRITY before USERNAME",
       StunBuilder().Integrity(pwd).Username("BdsU:Pl4y").Bytes(), false},
      {"MESSAGE-INTEGRITY of 16 bytes",
       StunBuilder().Username("BdsU:Pl4y").Attr(0x0008, std::string(16, 'm')).Bytes(), false},
      {"a later USERNAME overrides the match",
       StunBuilder().Username("BdsU:Pl4y").Username("BdsU:Othr").Integrity(pwd).Bytes(), false},
      {"a later right USERNAME still matches",
       StunBuilder().Username("BdsU:Othr").Username("BdsU:Pl4y").Integrity(pwd).Bytes(), true},
      {"length field broken", withByte(good, 3, static_cast<char>(good[3] + 4)), false},
      {"MAC taken before the length patch",
       [&] {
         // Integrity computed without patching the length: what a careless peer sends.
         std::string m = StunBuilder().Username("BdsU:Pl4y").Bytes();
         auto mac = base::HmacSha1(pwd, m);
         return StunBuilder()
             .Username("BdsU:Pl4y")
             .Attr(0x0008, std::string(mac.begin(), mac.end()))
             .Bytes();
       }(),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AuthenticateNetherNetSTUN(c.datagram, kBinding), c.ok) << c.name;
  }
}

TEST(NetherNetStunTest, StunShapedTable) {
  std::string header = StunBuilder().Bytes();
  EXPECT_TRUE(StunShaped(header));
  EXPECT_TRUE(StunShaped(StunBuilder(0x0101).Bytes()));  // responses are STUN-shaped too
  EXPECT_FALSE(StunShaped(header.substr(0, 19)));
  EXPECT_FALSE(StunShaped(withByte(header, 0, static_cast<char>(0x80))));
  EXPECT_FALSE(StunShaped(withByte(header, 7, 0)));
  EXPECT_FALSE(StunShaped(std::string(40, 'd')));
}

}  // namespace
}  // namespace kv::tunnel::nethernet
