// The signalling proxy's own HTTP: the strict request reader at each of its limits, the
// decoding of BDS's bodies (bombs included) and the response writer.
#include "tunnel/nethernet/http_message.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/error.hpp>

#include "platform/sockets.h"

namespace kv::tunnel::nethernet {
namespace {

// A request whose header block (request line and final empty line included) is `total` bytes.
std::string requestOfHeaderSize(std::size_t total) {
  std::string head = "GET /v1/join HTTP/1.1\r\nX-Pad: ";
  std::string tail = "\r\n\r\n";
  return head + std::string(total - head.size() - tail.size(), 'p') + tail;
}

std::string post(const std::string& length_value, const std::string& body) {
  return "POST /v1/join/abc HTTP/1.1\r\nHost: x\r\nContent-Length:" + length_value + "\r\n\r\n" +
         body;
}

struct ReadCase {
  const char* name;
  std::string stream;
  std::string want_error;  // "" when the request reads
};

// Reads `stream` in one piece and byte by byte; both must agree.
Result<NetherNetRequest> readBoth(const std::string& stream, NetherNetProgress* progress) {
  NetherNetProgress p2;
  NetherNetRequestReader reader(&p2);
  for (char c : stream) {
    if (reader.Feed(std::string_view(&c, 1)) != NetherNetRequestReader::State::kNeedMore) break;
  }
  auto whole = readNetherNetRequest(stream, progress);
  bool bytewise_ok = reader.state() == NetherNetRequestReader::State::kDone;
  EXPECT_EQ(bytewise_ok, whole.has_value()) << stream.substr(0, 80);
  if (!whole && reader.state() == NetherNetRequestReader::State::kFailed) {
    EXPECT_EQ(reader.error().What(), whole.error().What());
  }
  return whole;
}

TEST(NetherNetHttpTest, RequestReaderTable) {
  const std::string big_body(262'144, 'b');
  ReadCase cases[] = {
      {"header block of 32,767 bytes", requestOfHeaderSize(32'767), ""},
      {"header block of 32,768 bytes", requestOfHeaderSize(32'768), "HTTP headers too large"},
      {"one line beyond the buffer", "GET /v1/join HTTP/1.1\r\nX: " + std::string(40'000, 'a'),
       "HTTP headers too large"},
      {"body of 262,144 bytes", post("262144", big_body), ""},
      {"body length 262,145", post("262145", big_body + "b"), "invalid HTTP body length"},
      {"body length -1", post("-1", ""), "invalid HTTP body length"},
      {"body length 1e3", post("1e3", ""), "invalid HTTP body length"},
      {"body length 0x10", post("0x10", ""), "invalid HTTP body length"},
      {"body length with blanks", post("  3  ", "abc"), ""},
      {"body length of huge digits", post(std::string(40, '9'), ""), "invalid HTTP body length"},
      {"duplicate header", "GET /v1/join HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n",
       "ambiguous HTTP headers"},
      {"header without colon", "GET /v1/join HTTP/1.1\r\nHost\r\n\r\n", "ambiguous HTTP headers"},
      {"blank before colon", "GET /v1/join HTTP/1.1\r\nHost : a\r\n\r\n", "ambiguous HTTP headers"},
      {"colon first", "GET /v1/join HTTP/1.1\r\n: a\r\n\r\n", "ambiguous HTTP headers"},
      {"bare LF", "GET /v1/join HTTP/1.1\nHost: a\n\n", "malformed HTTP headers"},
      {"bare LF after good lines", "GET /v1/join HTTP/1.1\r\nHost: a\n\r\n",
       "malformed HTTP headers"},
      {"chunked",
       "POST /v1/join/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "unsupported HTTP framing"},
      {"expect", "POST /v1/join/a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
       "unsupported HTTP framing"},
      {"absolute-form target", "GET http://bds/v1/join HTTP/1.1\r\n\r\n",
       "expected an origin-form HTTP request target"},
      {"target with two slashes", "GET //bds/v1/join HTTP/1.1\r\n\r\n",
       "expected an origin-form HTTP request target"},
      {"target with fragment", "GET /v1/join#x HTTP/1.1\r\n\r\n",
       "expected an origin-form HTTP request target"},
      {"target with TAB", "GET /v1/\tjoin HTTP/1.1\r\n\r\n",
       "expected an origin-form HTTP request target"},
      {"HTTP/2.0", "GET /v1/join HTTP/2.0\r\n\r\n", "unsupported HTTP request line"},
      {"two blanks", "GET  /v1/join HTTP/1.1\r\n\r\n", "unsupported HTTP request line"},
      {"empty line first", "\r\nGET /v1/join HTTP/1.1\r\n\r\n", "unsupported HTTP request line"},
      {"NUL in a value", std::string("GET /v1/join HTTP/1.1\r\nX: a\0b\r\n\r\n", 33),
       "invalid HTTP header value"},
      {"lone CR in a value", "GET /v1/join HTTP/1.1\r\nX: a\rb\r\n\r\n",
       "invalid HTTP header value"},
      {"HTTP/1.0", "GET /v1/join?x=1 HTTP/1.0\r\n\r\n", ""},
      {"stream ends in the headers", "GET /v1/join HTTP/1.1\r\nHost: a\r\n", "EOF"},
      {"body shorter than announced", post("10", "abc"), "EOF"},
  };
  for (const auto& c : cases) {
    NetherNetProgress p;
    auto got = readBoth(c.stream, &p);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().What();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().What(), c.want_error) << c.name;
    EXPECT_EQ(Is(got.error(), ErrNetherNetFormat), c.want_error != "EOF") << c.name;
  }
}

TEST(NetherNetHttpTest, RequestReaderFillsProgressAndHeaders) {
  NetherNetProgress p;
  std::string s =
      "POST /v1/join/abc?q=1 HTTP/1.1\r\nx-custom-HEADER:  v  \r\nContent-Length: 5\r\n\r\nhello";
  auto got = readNetherNetRequest(s, &p);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->method, "POST");
  EXPECT_EQ(got->target, "/v1/join/abc?q=1");
  EXPECT_EQ(got->body, "hello");
  ASSERT_TRUE(got->headers.contains("X-Custom-Header"));
  EXPECT_EQ(got->headers["X-Custom-Header"], std::vector<std::string>{"v"});
  EXPECT_EQ(p.stage, "body");
  EXPECT_EQ(p.header_bytes, s.size() - 5);
  EXPECT_EQ(p.body_length, 5u);
  EXPECT_EQ(p.body_read, 5u);

  NetherNetProgress short_p;
  auto cut = readNetherNetRequest(post("10", "abcd"), &short_p);
  ASSERT_FALSE(cut);
  EXPECT_EQ(short_p.stage, "body");
  EXPECT_EQ(short_p.body_length, 10u);
  EXPECT_EQ(short_p.body_read, 4u);

  // The framing refusals come before any body is read.
  NetherNetProgress te;
  ASSERT_FALSE(readNetherNetRequest(
      "POST /v1/join/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nabc", &te));
  EXPECT_EQ(te.stage, "headers");
  EXPECT_EQ(te.body_read, 0u);
}

TEST(NetherNetHttpTest, TlsProbeAndSilentEnds) {
  NetherNetProgress p;
  auto tls = readNetherNetRequest(std::string("\x16\x03\x01\x02\x00", 5), &p);
  ASSERT_FALSE(tls);
  EXPECT_TRUE(Is(tls.error(), ErrNetherNetTLSProbe));
  EXPECT_FALSE(Is(tls.error(), ErrNetherNetFormat));
  EXPECT_EQ(tls.error().What(), "TLS probe on HTTP signaling listener");

  NetherNetProgress empty;
  auto eof = readNetherNetRequest("", &empty);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(Is(eof.error(), ErrNetherNetEOF));
  EXPECT_EQ(empty.header_bytes, 0u);
}

TEST(NetherNetHttpTest, HeaderHelpers) {
  EXPECT_TRUE(netherNetHeaderName("X-Custom_1!#$%&'*+.^`|~"));
  EXPECT_FALSE(netherNetHeaderName(""));
  EXPECT_FALSE(netherNetHeaderName("X Y"));
  EXPECT_FALSE(netherNetHeaderName("X:Y"));
  EXPECT_EQ(netherNetCanonicalName("content-TYPE"), "Content-Type");
  EXPECT_EQ(netherNetCanonicalName("x--y"), "X--Y");
  NetherNetHeaders h{{"Connection", {" Keep-Alive , X-Private", "upgrade"}}};
  EXPECT_EQ(netherNetConnectionHeaders(h),
            (std::set<std::string>{"keep-alive", "x-private", "upgrade"}));
  EXPECT_TRUE(netherNetConnectionHeaders({}).empty());
  EXPECT_TRUE(netherNetHopByHop("Proxy-Authorization"));
  EXPECT_FALSE(netherNetHopByHop("Authorization"));
}

TEST(NetherNetHttpTest, ResponseWriterGolden) {
  NetherNetHeaders bds{{"Zeta", {"z1", "z2"}},
                       {"Content-Encoding", {"gzip"}},
                       {"Content-Type", {"ignored/type"}},
                       {"Transfer-Encoding", {"chunked"}},
                       {"Connection", {"X-Private"}},
                       {"X-Private", {"secret"}},
                       {"Alpha", {" a\r\nb "}},
                       {"Set-Cookie", {"k=v"}}};
  EXPECT_EQ(respondNetherNet(200, "application/sdp", "v=0", &bds),
            "HTTP/1.1 200 OK\r\n"
            "Alpha: a  b\r\n"
            "Connection: close\r\n"
            "Content-Length: 3\r\n"
            "Content-Type: application/sdp\r\n"
            "Set-Cookie: k=v\r\n"
            "Zeta: z1\r\n"
            "Zeta: z2\r\n"
            "\r\n"
            "v=0");
  EXPECT_EQ(respondNetherNet(599, "", "", nullptr),
            "HTTP/1.1 599 \r\nConnection: close\r\nContent-Length: 0\r\n"
            "Content-Type: application/octet-stream\r\n\r\n");
}

TEST(NetherNetHttpTest, ResetAndTimeoutClassification) {
  namespace ae = boost::asio::error;
  EXPECT_TRUE(netherNetConnectionReset(NetherNetIOError(ae::connection_reset)));
  EXPECT_TRUE(netherNetConnectionReset(NetherNetIOError(ae::connection_aborted)));
  EXPECT_TRUE(netherNetConnectionReset(Wrap(NetherNetIOError(ae::connection_reset), "read")));
  EXPECT_FALSE(netherNetConnectionReset(NetherNetIOError(ae::eof)));
  EXPECT_TRUE(netherNetConnectionReset(boost::system::error_code(ae::connection_reset)));
  EXPECT_FALSE(netherNetConnectionReset(boost::system::error_code(ae::connection_refused)));
  EXPECT_TRUE(NetherNetTimedOut(NetherNetIOError(ae::timed_out)));
  EXPECT_TRUE(Is(NetherNetIOError(ae::no_descriptors), ErrNetherNetDescriptors));
}

// Compression as BDS would send it.
std::string zlibEncode(std::string_view in, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
std::string gzipEncode(std::string_view in) { return zlibEncode(in, 16 + MAX_WBITS); }

// Brotli samples (quality 11): a short text, 262,144 and 262,145 bytes of "a", and 64 MiB of
// zero bytes in 53 bytes.
const std::string kBrText(
    "\x0f\x0b\x80\x76\x3d\x30\x0d\x0a\x61\x3d\x69\x63\x65\x2d\x75\x66\x72\x61\x67\x3a\x42\x64\x73"
    "\x55\x0d\x0a\x03",
    27);
const std::string kBrExact("\x5f\xff\xff\x83\x5f\x22\x2c\x1e\x0b\x04\x72\xef\x07\x00", 14);
const std::string kBrOver("\x5f\x00\x00\x84\x5f\x22\x2c\x1e\x0b\x04\x74\xef\x07\x00", 14);
const std::string kBrBomb(
    "\xcf\xff\xff\x7f\xf8\x27\x00\xe2\xb1\x40\x20\xf7\xfe\x9f\xff\xff\xff\xf0\x4f\x00\xc4\x61\x01"
    "\x80\xee\xfd\x3f\xff\xff\xff\xe1\x9f\x00\x88\xc3\x22\x00\xdd\xfb\xff\xfc\xff\xff\xc7\x3f\x01"
    "\x10\x87\x05\x00\xba\xf7\xff",
    53);

TEST(NetherNetHttpTest, ResponseDecodingTable) {
  const std::string text = "v=0\r\na=ice-ufrag:BdsU\r\n";
  const std::string exact(262'144, 'a');
  const std::string over(262'145, 'a');
  const std::string bomb(64u << 20, '\0');
  std::string gz_bomb = gzipEncode(bomb);
  ASSERT_LT(gz_bomb.size(), kNetherNetBodyLimit);
  // Bombs whose ends are broken: a decoder that inflated everything before checking the size
  // would report the broken end; one that stops at the cap never reaches it.
  std::string gz_bomb_bad_tail = gz_bomb;
  gz_bomb_bad_tail[gz_bomb_bad_tail.size() - 6] ^= 0x5a;  // inside the CRC
  std::string br_bomb_cut = kBrBomb.substr(0, kBrBomb.size() - 12);
  std::string corrupt = gzipEncode(text);
  corrupt[corrupt.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string body;
    std::string coding;
    std::string want;  // decoded text, or the error text
    bool ok;
  } cases[] = {
      {"identity", text, "", text, true},
      {"identity spelled out", text, " Identity ", text, true},
      {"gzip", gzipEncode(text), "gzip", text, true},
      {"gzip in capitals with blanks", gzipEncode(text), "  GZIP ", text, true},
      {"two gzip members", gzipEncode("ab") + gzipEncode("cd"), "gzip", "abcd", true},
      {"deflate with a zlib header", zlibEncode(text, MAX_WBITS), "deflate", text, true},
      {"raw deflate", zlibEncode(text, -MAX_WBITS), "deflate", text, true},
      {"brotli", kBrText, "br", text, true},
      {"gzip of exactly the cap", gzipEncode(exact), "gzip", exact, true},
      {"brotli of exactly the cap", kBrExact, "br", exact, true},
      {"gzip one byte over", gzipEncode(over), "gzip", "NetherNet response too large", false},
      {"brotli one byte over", kBrOver, "br", "NetherNet response too large", false},
      {"deflate one byte over", zlibEncode(over, MAX_WBITS), "deflate",
       "NetherNet response too large", false},
      {"gzip bomb", gz_bomb, "gzip", "NetherNet response too large", false},
      {"brotli bomb", kBrBomb, "br", "NetherNet response too large", false},
      {"gzip bomb with a broken CRC", gz_bomb_bad_tail, "gzip", "NetherNet response too large",
       false},
      {"brotli bomb cut short", br_bomb_cut, "br", "NetherNet response too large", false},
      {"raw body over the cap", over, "", "NetherNet response too large", false},
      {"compress", text, "compress", "unsupported signaling content encoding", false},
      {"a list of codings", gzipEncode(text), "gzip, br", "unsupported signaling content encoding",
       false},
      {"not gzip at all", text, "gzip", "invalid gzip signaling response", false},
      {"empty gzip", "", "gzip", "invalid gzip signaling response", false},
      {"corrupt gzip", corrupt, "gzip", "invalid compressed signaling response", false},
      {"truncated gzip", gzipEncode(text).substr(0, 15), "gzip",
       "invalid compressed signaling response", false},
      {"gzip with trailing junk", gzipEncode(text) + "junkjunkjunk", "gzip",
       "invalid compressed signaling response", false},
      {"truncated brotli", kBrText.substr(0, 10), "br", "invalid compressed signaling response",
       false},
      {"garbage as deflate", "this is not deflate data", "deflate",
       "invalid compressed signaling response", false},
  };
  for (const auto& c : cases) {
    auto got = readNetherNetResponse(c.body, c.coding);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().What();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().What(), c.want) << c.name;
      EXPECT_TRUE(Is(got.error(), ErrNetherNetFormat)) << c.name;
    }
  }
}

}  // namespace
}  // namespace kv::tunnel::nethernet
