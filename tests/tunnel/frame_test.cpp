// The wire format: control addresses, handshakes, the frame reader's limits, and the short
// texts of the tunnel lines.
#include "tunnel/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sockets.h"
#include "support/fake_tunnel_node.h"

namespace kv::tunnel {
namespace {

using kv::testing::FakeTunnelNode;

// Feeds `bytes` to the reader in pieces of `step` and collects what comes out.
struct Fed {
  std::vector<Frame> frames;
  std::string error;
};
Fed feed(FrameReader& r, std::string_view bytes, std::size_t step) {
  Fed out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t n = std::min({step, r.ReadSize(), bytes.size() - pos});
    std::memcpy(r.ReadPtr(), bytes.data() + pos, n);
    r.Commit(n);
    pos += n;
    for (;;) {
      auto f = r.Next();
      if (!f) {
        out.error = f.error().What();
        return out;
      }
      if (!*f) break;
      out.frames.push_back(std::move(**f));
    }
  }
  return out;
}

TEST(ControlAddrTest, ADefaultPortIsAddedOnlyWhereNoneIsNamed) {
  struct Case {
    std::string host, want;
  } cases[] = {
      {"  203.0.113.7 \t", "203.0.113.7:9000"},  {"203.0.113.7:7100", "203.0.113.7:7100"},
      {"node-1.example", "node-1.example:9000"}, {"node-1.example:7000", "node-1.example:7000"},
      {"2001:db8::5", "[2001:db8::5]:9000"},     {"[2001:db8::5]:7100", "[2001:db8::5]:7100"},
  };
  for (const auto& c : cases) EXPECT_EQ(ControlAddr(c.host), c.want) << c.host;
  EXPECT_EQ(JoinHostPort("::1", 25565), "[::1]:25565");
}

TEST(HandshakeTest, MembersInByteOrderAndOnlyWhenSet) {
  struct Case {
    Handshake h;
    std::string want;
  } cases[] = {
      {{.control_token = "ctl-1", .protocol = "tcp", .tunnel_id = "tun-1"},
       R"({"control_token":"ctl-1","protocol":"tcp","tunnel_id":"tun-1"})"},
      {{.extra_port_id = "ep7", .protocol = "udp", .remote_port = 41000, .tunnel_id = "tun-1"},
       R"({"extra_port_id":"ep7","protocol":"udp","remote_port":41000,"tunnel_id":"tun-1"})"},
      {{.control_token = "   ", .protocol = "tcp", .tunnel_id = "t"},
       R"({"protocol":"tcp","tunnel_id":"t"})"},
      // Escaped as the node's JSON reader expects, invalid UTF-8 as the replacement character.
      {{.control_token = "a<b>&\"\\\n\x01\xff", .protocol = "tcp", .tunnel_id = "\xe2\x80\xa8"},
       R"({"control_token":"a\u003cb\u003e\u0026\"\\\n\u0001\ufffd","protocol":"tcp",)"
       R"("tunnel_id":"\u2028"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeHandshake(c.h), c.want);
}

TEST(FrameReaderTest, FramesComeOutWhateverTheReadsLookLike) {
  std::string stream = FakeTunnelNode::Frame(kMsgOpen, 7, "") +
                       FakeTunnelNode::Frame(kMsgData, 7, std::string(70'000, 'x')) +
                       FakeTunnelNode::Frame(kMsgPing, 9, "abc") +
                       FakeTunnelNode::Frame(kMsgData, 0xFFFFFFFF, std::string(300'000, 'y')) +
                       FakeTunnelNode::Frame(255, 1, "z");
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    FrameReader r(64 * 1024);
    auto got = feed(r, stream, step);
    ASSERT_EQ(got.error, "") << step;
    ASSERT_EQ(got.frames.size(), 5u) << step;
    EXPECT_EQ(got.frames[0].type, kMsgOpen);
    EXPECT_EQ(got.frames[0].payload, "");
    EXPECT_EQ(got.frames[1].payload, std::string(70'000, 'x'));
    EXPECT_EQ(got.frames[2].id, 9u);
    EXPECT_EQ(got.frames[2].payload, "abc");
    EXPECT_EQ(got.frames[3].id, 0xFFFFFFFFu);
    EXPECT_EQ(got.frames[3].payload, std::string(300'000, 'y'));
    EXPECT_EQ(got.frames[4].type, 255);
    EXPECT_EQ(r.Pending(), 0u);
  }
}

TEST(FrameReaderTest, AnInvalidLengthEndsTheStreamAsSoonAsItIsIn) {
  struct Case {
    std::uint32_t length;
    std::string error;
  } cases[] = {
      {0, "invalid farwire frame length: 0"},
      {4, "invalid farwire frame length: 4"},
      {16'777'217, "invalid farwire frame length: 16777217"},
      {0xFFFFFFFF, "invalid farwire frame length: 4294967295"},
  };
  for (const auto& c : cases) {
    FrameReader r;
    // Only the length field: the reader must not wait for more.
    auto got = feed(r, FakeTunnelNode::FrameWithLength(c.length, kMsgData, 1, "").substr(0, 4), 4);
    EXPECT_EQ(got.error, c.error);
  }
  FrameReader r;
  auto got = feed(r, FakeTunnelNode::FrameWithLength(5, kMsgPing, 3, ""), 9);
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0].payload, "");
}

TEST(FrameReaderTest, ADeclaredLengthCostsNothingUntilItsBytesArrive) {
  FrameReader r(64 * 1024);
  // The largest frame, of which only a little ever arrives.
  std::string start =
      FakeTunnelNode::FrameWithLength(kMaxFrameLength, kMsgData, 1, std::string(100'000, 'q'));
  auto got = feed(r, start, 4096);
  EXPECT_EQ(got.error, "");
  EXPECT_TRUE(got.frames.empty());
  // Room is offered in steps that follow what arrived, never the declared 16 MiB.
  EXPECT_LE(r.ReadSize(), 256u * 1024);
  EXPECT_EQ(r.Pending(), 100'000u + kFrameHeaderSize);
}

// The frames a read brought are looked at where they lie; their payloads stay put while
// later frames are looked at, also when the last one is incomplete and wants room, until the
// next read. Taking a frame copies it; a frame larger than the buffer is handed over whole.
TEST(FrameReaderTest, PeekedPayloadsStayWhereTheyLieUntilTheNextRead) {
  FrameReader r(64 * 1024);
  std::string first = FakeTunnelNode::Frame(kMsgData, 1, std::string(20'000, 'a')) +
                      FakeTunnelNode::Frame(kMsgData, 1, std::string(20'000, 'b')) +
                      FakeTunnelNode::Frame(kMsgData, 2, std::string(15'000, 'c'));
  // The tail: a frame that fits the buffer only once it is moved to the front.
  std::string tail = FakeTunnelNode::Frame(kMsgData, 3, std::string(30'000, 'd'));
  std::string bytes = first + tail.substr(0, 100);
  ASSERT_LE(bytes.size(), r.ReadSize());
  std::memcpy(r.ReadPtr(), bytes.data(), bytes.size());
  r.Commit(bytes.size());

  std::vector<std::string_view> views;
  for (int i = 0; i < 2; ++i) {
    auto v = r.Peek();
    ASSERT_TRUE(v && *v);
    EXPECT_EQ((*v)->id, 1u);
    EXPECT_FALSE((*v)->own_buffer);
    views.push_back((*v)->payload);
    r.Skip();
  }
  auto third = r.Peek();
  ASSERT_TRUE(third && *third);
  Frame taken = r.Take();
  EXPECT_EQ(taken.id, 2u);
  EXPECT_EQ(taken.payload, std::string(15'000, 'c'));
  auto none = r.Peek();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(views[0], std::string(20'000, 'a'));
  EXPECT_EQ(views[1], std::string(20'000, 'b'));

  // The next read makes room, and the tail comes out whole.
  std::size_t n = r.ReadSize();
  ASSERT_GE(n, tail.size() - 100);
  std::memcpy(r.ReadPtr(), tail.data() + 100, tail.size() - 100);
  r.Commit(tail.size() - 100);
  auto last = r.Peek();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->payload, std::string(30'000, 'd'));
  r.Skip();

  std::string big = FakeTunnelNode::Frame(kMsgData, 4, std::string(100'000, 'e'));
  for (std::size_t pos = 0; pos < big.size();) {
    std::size_t step = std::min(r.ReadSize(), big.size() - pos);
    std::memcpy(r.ReadPtr(), big.data() + pos, step);
    r.Commit(step);
    pos += step;
    auto v = r.Peek();
    ASSERT_TRUE(v);
    if (pos < big.size()) {
      EXPECT_FALSE(*v);
    }
  }
  auto whole = r.Peek();
  ASSERT_TRUE(whole && *whole);
  EXPECT_TRUE((*whole)->own_buffer);
  const char* where = (*whole)->payload.data();
  Frame handed = r.Take();
  EXPECT_EQ(handed.payload.data(), where);
  EXPECT_EQ(handed.payload, std::string(100'000, 'e'));
}

TEST(FrameReaderTest, APayloadGoesIntoARecycledBufferOfAboutItsSize) {
  FrameReader r;
  Bytes spare;
  spare.reserve(70'000);
  const char* kept = spare.data();
  r.Recycle(std::move(spare));
  // Too large a buffer for a small payload is left alone; a fitting one is used.
  auto small = feed(r, FakeTunnelNode::Frame(kMsgData, 1, "tiny"), 1 << 20);
  ASSERT_EQ(small.frames.size(), 1u);
  EXPECT_NE(small.frames[0].payload.data(), kept);
  auto big = feed(r, FakeTunnelNode::Frame(kMsgData, 2, std::string(40'000, 'b')), 1 << 20);
  ASSERT_EQ(big.frames.size(), 1u);
  EXPECT_EQ(big.frames[0].payload.data(), kept);
  EXPECT_EQ(big.frames[0].payload, std::string(40'000, 'b'));
}

TEST(FrameTextTest, ReasonsSizesAndDurations) {
  struct Reason {
    std::string text;
    bool timeout;
    std::string want;
  } reasons[] = {
      {"", false, "i/o error"},
      {"whatever", true, "i/o timeout"},
      {"read: Connection reset by peer", false, "connection reset by peer"},
      {"An existing connection was forcibly closed", false, "connection reset by peer"},
      {"write: Broken pipe", false, "broken pipe"},
      {"use of closed network connection", false, "connection closed"},
      {"send_queue_full", false, "i/o error"},
  };
  for (const auto& c : reasons) EXPECT_EQ(IOReason(c.text, c.timeout), c.want) << c.text;
  EXPECT_EQ(IOReason(Error("read: deadline", &platform::ErrTimeout)), "i/o timeout");

  struct Size {
    std::int64_t n;
    std::string want;
  } sizes[] = {{0, "0B"},        {1023, "1023B"},         {1024, "1.0KB"},
               {1536, "1.5KB"},  {1'048'575, "1024.0KB"}, {1'048'576, "1.0MB"},
               {20480, "20.0KB"}};
  for (const auto& c : sizes) EXPECT_EQ(FmtBytes(c.n), c.want) << c.n;

  using namespace std::chrono;
  struct Dur {
    nanoseconds d;
    std::string want;
  } durs[] = {{0s, "0s"},     {499ms, "0s"},     {45s, "45s"},     {12s + 600ms, "13s"},
              {120s, "2m0s"}, {3723s, "1h2m3s"}, {7200s, "2h0m0s"}};
  for (const auto& c : durs) EXPECT_EQ(FmtDuration(c.d), c.want) << c.want;
}

}  // namespace
}  // namespace kv::tunnel
