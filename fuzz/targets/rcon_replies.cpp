// What a game server sends back over remote console: a Source RCON byte stream (authentication
// answer, then the command's reply packets) read from a local stand-in that sends the input
// and closes, and GoldSrc's two UDP answers (the challenge, then the command's reply). The
// first byte picks the protocol.
#include <atomic>
#include <mutex>
#include <string>

#include "fuzz.h"
#include "local/rcon.h"
#include "platform/sockets.h"
#include "support/fake_query_server.h"

KV_FUZZ_TOKENS(std::string("\x0a\0\0\0\x01\0\0\0\x02\0\0\0\0\0", 14),
               std::string("\x0a\0\0\0\xff\xff\xff\xff\x02\0\0\0\0\0", 14),
               std::string("\x0a\0\0\0\x03\0\0\0\0\0\0\0\0\0", 14),
               std::string("\x0a\0\0\0\x02\0\0\0\0\0\0\0", 12), std::string("\xff\xff\xff\xff", 4),
               std::string("\0\0\x10\0", 4), std::string("\0\0\0\x80", 4), "challenge rcon ", "\n",
               "Bad rcon_password.", "Bad challenge.", "l", std::string("\0\0", 2))

namespace {

std::mutex g_mu;
std::string g_stream;  // what the TCP stand-in sends
std::string g_first;   // GoldSrc's answer to the challenge request
std::string g_second;  // and to the command

std::string current(std::string* s) {
  std::lock_guard lk(g_mu);
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kv::testing::FakeTcpQueryServer tcp([](const std::string& received) {
    // The authentication packet is at least 14 bytes.
    return received.size() >= 14 ? std::optional<std::string>(current(&g_stream)) : std::nullopt;
  });
  static kv::testing::FakeUdpQueryServer udp([](const std::string& datagram) {
    bool challenge = datagram.find("challenge rcon") != std::string::npos;
    return std::vector<std::string>{current(challenge ? &g_first : &g_second)};
  });
  kv::fuzz::LeakCheckAtExitOnly();
  kv::fuzz::Input in(data, size);
  std::uint8_t pick = in.Byte();
  if (pick & 1) {
    {
      std::lock_guard lk(g_mu);
      g_first = std::string(in.Until(kv::fuzz::kSplit));
      g_second = std::string(in.Rest());
    }
    (void)kv::local::rconChallengeOf(current(&g_first));
    (void)kv::local::GoldSrcRcon("127.0.0.1", udp.Port(), "pw", "status",
                                 std::chrono::milliseconds(300));
    return 0;
  }
  {
    std::lock_guard lk(g_mu);
    g_stream = std::string(in.Rest());
  }
  auto conn = kv::platform::TcpConn::Dial("127.0.0.1", tcp.Port(), std::chrono::seconds(1));
  if (!conn) kv::fuzz::Fail("cannot reach the stand-in: " + conn.error().What());
  auto reply = kv::local::sourceRconSession(**conn, "pw", "status", std::chrono::seconds(1));
  if (reply && reply->size() > (4u << 20)) kv::fuzz::Fail("a reply beyond any cap");
  return 0;
}
