#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "support/fake_rcon.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

// Bytes a socket takes in writes that do not wait, toward a peer that reads nothing, with a
// 2 MiB send buffer and the unsent bytes bounded to `unsent_limit` (0: not bounded).
std::size_t takenTowardAStalledPeer(int unsent_limit) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  tcp::socket out(io);
  out.connect(acceptor.local_endpoint());
  tcp::socket in = acceptor.accept();
  out.set_option(asio::socket_base::send_buffer_size(2 * 1024 * 1024));
  if (unsent_limit > 0) {
    auto st = LimitUnsentBytes(out.native_handle(), unsent_limit);
    EXPECT_TRUE(st) << st.error().What();
  }
  out.non_blocking(true);
  std::string block(64 * 1024, 'x');
  std::size_t taken = 0;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = out.write_some(asio::buffer(block), ec);
    if (ec) break;
    taken += n;
  }
  return taken;
}

TEST(Sockets, ReadPastDeadlineTimesOut) {
  kv::testing::RawTcpServer server("ab");
  auto conn = TcpConn::Dial("127.0.0.1", server.Port(), 1s);
  ASSERT_TRUE(conn) << conn.error().What();
  char buf[4];
  ASSERT_TRUE((*conn)->ReadFull(buf, 2));
  EXPECT_EQ(std::string(buf, 2), "ab");
  (*conn)->SetDeadline(TcpConn::Clock::now() + 50ms);
  auto st = (*conn)->ReadFull(buf, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTimeout));
}

TEST(Sockets, AnUnsentLimitKeepsWhatASocketTakesAheadOfItsPeerSmall) {
  // What the peer's receive buffer holds, the bound and one more segment's worth: not the
  // megabytes the send buffer has room for.
  std::size_t bounded = takenTowardAStalledPeer(32 * 1024);
  std::size_t unbounded = takenTowardAStalledPeer(0);
  EXPECT_LT(bounded, 512u * 1024);
  EXPECT_LT(bounded, unbounded);
}

TEST(Sockets, RefusedConnection) {
  int port;
  {
    kv::testing::RawTcpServer gone("");
    port = gone.Port();
  }
  auto conn = TcpConn::Dial("127.0.0.1", port, 1s);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().What().starts_with("dial tcp 127.0.0.1:")) << conn.error().What();
}

TEST(Sockets, UdpReceiveTimesOut) {
  kv::testing::FakeGoldSrcRcon fake;
  auto conn = UdpConn::Dial("127.0.0.1", fake.Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Send(std::string("\xFF\xFF\xFF\xFF", 4) + "challenge rcon\n"));
  auto got = (*conn)->Receive(4096, 2s);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("challenge rcon 123456789"), std::string::npos);
  auto none = (*conn)->Receive(4096, 50ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrTimeout));
}

}  // namespace
}  // namespace kv::platform
