// What a game server sends back over remote console: a Source RCON byte stream (authentication
// answer, then the command's reply packets) read from a local stand-in that sends the input
// and closes, and GoldSrc's UDP answers (the challenge, then the command's reply in one
// datagram or more). The first byte picks the protocol.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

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
std::string g_stream;               // what the TCP stand-in sends
std::string g_first;                // GoldSrc's answer to the challenge request
std::vector<std::string> g_second;  // and the datagrams that answer the command

std::string current(std::string* s) {
  std::lock_guard lk(g_mu);
  return *s;
}

std::vector<std::string> commandReply() {
  std::lock_guard lk(g_mu);
  std::vector<std::string> out = g_second;
  // A full-sized last datagram makes the client wait for more that never comes: an empty one
  // ends the reply at once, so that inputs cost decoding rather than waiting.
  if (out.empty() || out.back().size() >= 1000) out.emplace_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kv::testing::FakeTcpQueryServer tcp([](const std::string& received) {
    // The authentication packet is at least 14 bytes.
    return received.size() >= 14 ? std::optional<std::string>(current(&g_stream)) : std::nullopt;
  });
  static kv::testing::FakeUdpQueryServer udp([](const std::string& datagram) {
    if (datagram.find("challenge rcon") != std::string::npos) return std::vector{current(&g_first)};
    return commandReply();
  });
  kv::fuzz::Input in(data, size);
  std::uint8_t pick = in.Byte();
  if (pick & 1) {
    {
      std::lock_guard lk(g_mu);
      g_first = std::string(in.Until(kv::fuzz::kSplit));
      g_second.clear();
      while (!in.Empty()) g_second.emplace_back(in.Until(kv::fuzz::kSplit));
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
