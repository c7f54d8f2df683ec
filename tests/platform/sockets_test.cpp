#include "platform/sockets.h"

#include <gtest/gtest.h>

#include "support/fake_rcon.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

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
