// Answers to the player queries of game servers on this PC, from local stand-ins that send the
// input: Source's A2S replies and Bedrock's pong over UDP (each datagram answered with the next
// piece of the input), Minecraft's status over TCP, and CitizenFX's JSON documents over HTTP.
// The first byte picks the game.
#include <mutex>
#include <string>
#include <vector>

#include "fuzz.h"
#include "query/players.h"
#include "reply_host.h"
#include "support/fake_query_server.h"

KV_FUZZ_TOKENS(std::string("\xff\xff\xff\xff", 4), std::string("\xff\xff\xff\xfe", 4), "I", "D",
               "A", "E", std::string("\x1c", 1),
               std::string("\0\xff\xff\0\xfe\xfe\xfe\xfe\xfd\xfd\xfd\xfd\x12\x34\x56\x78", 16),
               "MCPE;", ";", "{\"players\":{\"online\":", "\"max\":", "\"sample\":[",
               "{\"name\":\"a\",\"id\":\"", "00000000-0000-0000-0000-000000000001", "\"}",
               "[{\"name\":\"p\",\"id\":1,\"ping\":20,\"identifiers\":[\"license:x\"]}]",
               "\"sv_maxClients\":", "\"clients\":", "\"vars\":",
               std::string("\x80\x80\x80\x80\x08", 5), std::string("\xff\xff\xff\xff\x0f", 5),
               std::string("\0", 1))

namespace {

std::mutex g_mu;
std::vector<std::string> g_pieces;  // UDP replies in turn, the last repeated
std::size_t g_next = 0;
std::string g_tcp;

std::string nextPiece() {
  std::lock_guard lk(g_mu);
  if (g_pieces.empty()) return {};
  const std::string& p = g_pieces[std::min(g_next, g_pieces.size() - 1)];
  ++g_next;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kv::testing::FakeUdpQueryServer udp(
      [](const std::string&) { return std::vector<std::string>{nextPiece()}; });
  static kv::testing::FakeTcpQueryServer tcp([](const std::string& received) {
    std::lock_guard lk(g_mu);
    return received.empty() ? std::nullopt : std::optional<std::string>(g_tcp);
  });
  static kv::fuzz::ReplyHost http;
  kv::fuzz::Input in(data, size);
  std::uint8_t pick = in.Byte();
  kv::query::Timeouts t{.dial = std::chrono::milliseconds(500),
                        .exchange = std::chrono::milliseconds(200),
                        .http = std::chrono::milliseconds(1000)};
  std::optional<kv::query::PlayerList> got;
  switch (pick % 4) {
    case 0:
    case 1: {
      {
        std::lock_guard lk(g_mu);
        g_pieces.clear();
        g_next = 0;
        while (!in.Empty()) g_pieces.emplace_back(in.Until(kv::fuzz::kSplit));
      }
      got = pick % 4 == 0 ? kv::query::QuerySourcePlayers("127.0.0.1", udp.Port(), t)
                          : kv::query::QueryBedrockPlayers("127.0.0.1", udp.Port(), t);
      break;
    }
    case 2: {
      {
        std::lock_guard lk(g_mu);
        g_tcp = std::string(in.Rest());
      }
      got = kv::query::QueryMinecraftPlayers("127.0.0.1", tcp.Port(), t);
      break;
    }
    default:
      http.Set(200, std::string(in.Rest()));
      got =
          kv::query::QueryCitizenFxPlayers(kv::Context::Background(), "127.0.0.1", http.Port(), t);
      break;
  }
  if (got && got->players.size() > 1'000'000) kv::fuzz::Fail("an unbounded player list");
  return 0;
}
