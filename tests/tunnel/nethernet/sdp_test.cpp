// The SDP rules of a NetherNet negotiation, from golden documents.
#include "tunnel/nethernet/sdp.h"

#include <gtest/gtest.h>

namespace kv::tunnel::nethernet {
namespace {

namespace ip = boost::asio::ip;

ip::udp::endpoint ep(const char* addr, unsigned short port) {
  return ip::udp::endpoint(ip::make_address(addr), port);
}

// A player's offer as a browser-style WebRTC stack writes it, with LF line ends.
constexpr const char* kOffer =
    "v=0\n"
    "o=- 8735254407289596231 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host generation 0\n"
    "a=candidate:2 1 udp 1686052607 203.0.113.9 50000 typ srflx raddr 192.168.1.20 rport 50000\n"
    "a=remote-candidates:1 192.168.1.20 50000\n"
    "a=candidate:3 1 tcp 1518280447 192.168.1.20 9 typ host tcptype active\n"
    "a=ice-ufrag:Pl4y\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\n"
    "a=mid:0\n"
    "a=sctp-port:5000\n"
    "a=end-of-candidates\n";

TEST(NetherNetSdpTest, AttributeTakesTheFirstLineAndOneCR) {
  struct Case {
    const char* sdp;
    const char* name;
    const char* want;  // nullptr: missing
  } cases[] = {
      {"v=0\na=ice-ufrag:abcd\r\nm=application 9 x\na=ice-ufrag:late\n", "ice-ufrag", "abcd"},
      {"a=ice-pwd: spaced \r\r\n", "ice-pwd", " spaced \r"},
      {"a=ice-ufrag:\n", "ice-ufrag", ""},
      {"a=ice-ufragX:abcd\nb=ice-ufrag:abcd\n", "ice-ufrag", nullptr},
      {"", "ice-ufrag", nullptr},
  };
  for (const auto& c : cases) {
    auto got = NetherNetAttribute(c.sdp, c.name);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.sdp;
      EXPECT_EQ(got.error().What(), "missing NetherNet negotiation attribute");
    } else {
      ASSERT_TRUE(got) << c.sdp;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(NetherNetSdpTest, OfferRewriteGolden) {
  auto got = RewriteNetherNetOffer(kOffer, ep("127.0.0.1", 40123));
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got,
            "v=0\r\n"
            "o=- 8735254407289596231 2 IN IP4 127.0.0.1\r\n"
            "s=-\r\n"
            "t=0 0\r\n"
            "a=group:BUNDLE 0\r\n"
            "m=application 40123 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "c=IN IP4 127.0.0.1\r\n"
            "a=candidate:farwire 1 UDP 2130706431 127.0.0.1 40123 typ host\r\n"
            "a=ice-ufrag:Pl4y\r\n"
            "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
            "a=mid:0\r\n"
            "a=sctp-port:5000\r\n"
            "a=end-of-candidates\r\n");
}

TEST(NetherNetSdpTest, OfferRewriteTable) {
  const auto v4 = ep("203.0.113.7", 19132);
  struct Case {
    const char* name;
    std::string sdp;
    std::optional<ip::udp::endpoint> at;
    std::string want;  // the document, or the error text
    bool ok;
  } cases[] = {
      {"no candidate, end marker", "m=application 9 x\r\na=mid:0\r\na=end-of-candidates\r\n", v4,
       "m=application 19132 x\r\na=mid:0\r\n"
       "a=candidate:farwire 1 UDP 2130706431 203.0.113.7 19132 typ host\r\n"
       "a=end-of-candidates\r\n",
       true},
      {"neither candidate nor marker", "m=application 9 x\na=mid:0", v4,
       "m=application 19132 x\r\na=mid:0\r\n"
       "a=candidate:farwire 1 UDP 2130706431 203.0.113.7 19132 typ host\r\n",
       true},
      {"blank lines and a trailing LF vanish", "v=0\n\n\r\nm=application 9 x\n\n", v4,
       "v=0\r\nm=application 19132 x\r\n"
       "a=candidate:farwire 1 UDP 2130706431 203.0.113.7 19132 typ host\r\n",
       true},
      {"every c= line, IPv6", "c=IN IP4 1.2.3.4\nm=application 9 x\nc=IN IP4 0.0.0.0\n",
       ep("2001:db8::5", 7000),
       "c=IN IP6 2001:db8::5\r\nm=application 7000 x\r\nc=IN IP6 2001:db8::5\r\n"
       "a=candidate:farwire 1 UDP 2130706431 2001:db8::5 7000 typ host\r\n",
       true},
      {"IPv4-mapped endpoint is written as IPv4", "m=application 9 x\nc=IN IP6 ::\n",
       ep("::ffff:198.51.100.4", 1),
       "m=application 1 x\r\nc=IN IP4 198.51.100.4\r\n"
       "a=candidate:farwire 1 UDP 2130706431 198.51.100.4 1 typ host\r\n",
       true},
      {"media line of two parts", "m=application 9\n", v4, "malformed NetherNet media section",
       false},
      {"audio beside the data channel", "m=application 9 x\nm=audio 9 RTP/AVP 0\n", v4,
       "only one NetherNet data-channel media section is supported", false},
      {"two data channels", "m=application 9 x\nm=application 9 x\n", v4,
       "only one NetherNet data-channel media section is supported", false},
      {"no media section", "v=0\na=candidate:1 1 udp 1 1.2.3.4 5 typ host\n", v4,
       "missing NetherNet data-channel media section", false},
      {"port 0", "m=application 9 x\n", ep("203.0.113.7", 0), "invalid NetherNet SDP endpoint",
       false},
      {"no endpoint", "m=application 9 x\n", std::nullopt, "invalid NetherNet SDP endpoint", false},
      {"not UTF-8", "m=application 9 x\na=x:\xff\n", v4, "invalid NetherNet SDP endpoint", false},
  };
  for (const auto& c : cases) {
    auto got = RewriteNetherNetOffer(c.sdp, c.at);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().What();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().What(), c.want) << c.name;
    }
  }
}

std::string answerWith(const std::string& candidates, const std::string& pwd = std::string(24, 'p'),
                       const std::string& ufrag = "BdsU") {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:" +
         ufrag + "\r\na=ice-pwd:" + pwd + "\r\n" + candidates + "a=end-of-candidates\r\n";
}

TEST(NetherNetSdpTest, AnswerRewriteGolden) {
  std::string answer = answerWith(
      "a=candidate:1 1 udp 2122260223 127.0.0.1 19133 typ host generation 0\r\n"
      "a=candidate:2 1 udp 1686052607 203.0.113.50 19133 typ srflx raddr 0.0.0.0 rport 0\r\n");
  auto got = RewriteNetherNet(kOffer, answer, ip::make_address("127.0.0.1"),
                              ep("203.0.113.7", 19132), {"127.0.0.1", "::1"});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->answer,
            "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
            "m=application 19132 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 203.0.113.7\r\n"
            "a=ice-ufrag:BdsU\r\na=ice-pwd:pppppppppppppppppppppppp\r\n"
            "a=candidate:farwire 1 UDP 2130706431 203.0.113.7 19132 typ host\r\n"
            "a=end-of-candidates\r\n");
  EXPECT_EQ(got->binding.server_ufrag, "BdsU");
  EXPECT_EQ(got->binding.client_ufrag, "Pl4y");
  EXPECT_EQ(got->binding.password, std::string(24, 'p'));
  EXPECT_EQ(got->binding.target, ep("127.0.0.1", 19133));
}

TEST(NetherNetSdpTest, AnswerChecksTable) {
  const auto loopback = ip::make_address("127.0.0.1");
  const auto lan_backend = ip::make_address("192.168.1.10");
  const std::set<std::string> locals = {"127.0.0.1", "::1", "192.168.1.20"};
  const auto pub = ep("203.0.113.7", 19132);
  auto host = [](const char* addr, int port, const char* transport = "udp",
                 const char* component = "1") {
    return std::string("a=candidate:x ") + component + " " + transport + " 1 " + addr + " " +
           std::to_string(port) + " typ host\r\n";
  };
  struct Case {
    const char* name;
    std::string offer;
    std::string answer;
    ip::address backend;
    std::string want;  // "ip:port" of the target, or the error text
  } cases[] = {
      {"21-byte password", kOffer, answerWith(host("127.0.0.1", 5), std::string(21, 'p')), loopback,
       "invalid NetherNet ICE credentials"},
      {"22-byte password", kOffer, answerWith(host("127.0.0.1", 5), std::string(22, 'p')), loopback,
       "127.0.0.1:5"},
      {"257-byte password", kOffer, answerWith(host("127.0.0.1", 5), std::string(257, 'p')),
       loopback, "invalid NetherNet ICE credentials"},
      {"3-byte server ufrag", kOffer, answerWith(host("127.0.0.1", 5), std::string(22, 'p'), "abc"),
       loopback, "invalid NetherNet ICE credentials"},
      {"offer without ice-ufrag", "m=application 9 x\n", answerWith(host("127.0.0.1", 5)), loopback,
       "missing NetherNet negotiation attribute"},
      {"only srflx and relay", kOffer,
       answerWith("a=candidate:1 1 udp 1 203.0.113.50 5 typ srflx\r\n"
                  "a=candidate:2 1 udp 1 203.0.113.51 5 typ relay\r\n"),
       loopback, "no usable BDS host candidate; remove external server-udp-ports mappings"},
      {"host of another machine", kOffer, answerWith(host("192.168.1.99", 5)), loopback,
       "no usable BDS host candidate; remove external server-udp-ports mappings"},
      {"LAN address of this PC behind a loopback backend", kOffer,
       answerWith(host("192.168.1.20", 5)), loopback, "192.168.1.20:5"},
      {"LAN backend takes only its own address", kOffer,
       answerWith(host("192.168.1.20", 5) + host("192.168.1.10", 6)), lan_backend,
       "192.168.1.10:6"},
      {"two ports", kOffer, answerWith(host("127.0.0.1", 5) + host("192.168.1.20", 6)), loopback,
       "multiple internal UDP ports are not supported"},
      {"other family ignored before the port test", kOffer,
       answerWith(host("::1", 7) + host("127.0.0.1", 5)), loopback, "127.0.0.1:5"},
      {"the backend's own address wins on one port", kOffer,
       answerWith(host("192.168.1.20", 5) + host("127.0.0.1", 5)), loopback, "127.0.0.1:5"},
      {"UDP in capitals counts, component 2 does not", kOffer,
       answerWith(host("127.0.0.1", 6, "udp", "2") + host("127.0.0.1", 5, "UDP")), loopback,
       "127.0.0.1:5"},
      {"host names, zones and bad ports are skipped", kOffer,
       answerWith(host("bds.local", 5) + host("fe80::1%eth0", 5) + host("127.0.0.1", 0) +
                  host("127.0.0.1", 70000) + host("127.0.0.1", 8)),
       loopback, "127.0.0.1:8"},
      {"short candidate lines are skipped", kOffer,
       answerWith("a=candidate:1 1 udp 1 127.0.0.1 9 typ\r\n" + host("127.0.0.1", 8)), loopback,
       "127.0.0.1:8"},
      {"the answer must still be one data channel", kOffer,
       answerWith(host("127.0.0.1", 5)) + "m=audio 9 RTP/AVP 0\r\n", loopback,
       "only one NetherNet data-channel media section is supported"},
  };
  for (const auto& c : cases) {
    auto got = RewriteNetherNet(c.offer, c.answer, c.backend, pub, locals);
    if (!got) {
      EXPECT_EQ(got.error().What(), c.want) << c.name;
      continue;
    }
    const auto& t = got->binding.target;
    EXPECT_EQ(t.address().to_string() + ":" + std::to_string(t.port()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kv::tunnel::nethernet
