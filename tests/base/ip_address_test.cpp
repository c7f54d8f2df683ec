#include "base/ip_address.h"

#include <gtest/gtest.h>

namespace kv::base {
namespace {

TEST(IPAddressTest, ParsesWritesAndUnmaps) {
  struct Case {
    const char* text;
    const char* written;   // "" when the text is no address
    const char* unmapped;  // the text of Unmapped()
    bool v4;
    bool loopback;  // of the unmapped address
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20", "192.168.1.20", true, false},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", true, true},
      {"127.200.3.4", "127.200.3.4", "127.200.3.4", true, true},
      {"::1", "::1", "::1", false, true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1", false, true},
      {"::FFFF:10.0.0.1", "::ffff:10.0.0.1", "10.0.0.1", false, false},
      {"2001:DB8::1", "2001:db8::1", "2001:db8::1", false, false},
      {"::", "::", "::", false, false},
      // Only the mapped form unmaps: IPv4-compatible and NAT64 addresses stay IPv6.
      {"::10.0.0.1", "::10.0.0.1", "::10.0.0.1", false, false},
      {"64:ff9b::10.0.0.1", "64:ff9b::a00:1", "64:ff9b::a00:1", false, false},
      {"localhost", "", "", false, false},
      {"", "", "", false, false},
      {"1.2.3", "", "", false, false},
      {"256.1.1.1", "", "", false, false},
      {"[::1]", "", "", false, false},
      {"1.2.3.4:80", "", "", false, false},
      {" 1.2.3.4", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = IPAddress::Parse(c.text);
    if (*c.written == '\0') {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->ToString(), c.written);
    EXPECT_EQ(a->IsV4(), c.v4);
    EXPECT_EQ(a->Unmapped().ToString(), c.unmapped);
    EXPECT_EQ(a->Unmapped().IsLoopback(), c.loopback);
  }
}

TEST(IPAddressTest, LinkLocalRanges) {
  const std::pair<const char*, bool> cases[] = {
      {"169.254.10.1", true}, {"169.253.10.1", false}, {"fe80::1", true},
      {"febf::1", true},      {"fec0::1", false},      {"10.0.0.1", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(IPAddress::Parse(text)->IsLinkLocal(), want) << text;
}

TEST(IPAddressTest, ComparesByValueNotByText) {
  EXPECT_EQ(IPAddress::Parse("2001:db8:0:0::1"), IPAddress::Parse("2001:DB8::1"));
  EXPECT_NE(IPAddress::Parse("::ffff:10.0.0.1"), IPAddress::Parse("10.0.0.1"));
  EXPECT_EQ(IPAddress::Parse("::ffff:10.0.0.1")->Unmapped(), IPAddress::Parse("10.0.0.1"));
}

TEST(IPAddressTest, V6PrefixKeepsTheLeadingBits) {
  const std::tuple<const char*, int, const char*> cases[] = {
      {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", 64, "2001:db8:aaaa:bbbb::"},
      {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", 60, "2001:db8:aaaa:bbb0::"},
      {"2001:db8::1", 0, "::"},
      {"2001:db8::1", 128, "2001:db8::1"},
      {"10.1.2.3", 8, "10.1.2.3"},
  };
  for (auto [text, bits, want] : cases) {
    EXPECT_EQ(IPAddress::Parse(text)->V6Prefix(bits).ToString(), want) << text << "/" << bits;
  }
}

}  // namespace
}  // namespace kv::base
