#include "query/players.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "support/fake_http_server.h"
#include "support/fake_query_server.h"
#include "support/temp_config.h"

namespace kv::query {
namespace {

using namespace std::chrono_literals;
using kv::testing::FakeTcpQueryServer;
using kv::testing::FakeUdpQueryServer;

// Short bounds so that silent and slow servers cost little; the fakes answer well within them.
const Timeouts kFast{.dial = 1000ms, .exchange = 400ms, .http = 1000ms};

std::string SourceRequest() { return std::string("\xFF\xFF\xFF\xFFTSource Engine Query\0", 25); }

std::string SourceInfo(int players, int max) {
  std::string d("\xFF\xFF\xFF\xFFI\x11", 6);
  for (const char* s : {"My Server", "de_dust2", "csgo", "Counter-Strike"}) {
    d += s;
    d.push_back('\0');
  }
  d += std::string("\xDA\x02", 2);
  d.push_back(static_cast<char>(players));
  d.push_back(static_cast<char>(max));
  return d + std::string("\x00\x64lw\x00\x01", 6);
}

std::string Challenge(std::string_view four) {
  return std::string(
             "\xFF\xFF\xFF\xFF"
             "A",
             5) +
         std::string(four);
}

TEST(SourceQuery, ReadsCountsFromTheInformationReply) {
  FakeUdpQueryServer fake([](const std::string&) { return std::vector{SourceInfo(7, 200)}; });
  auto got = QuerySourcePlayers("127.0.0.1", fake.Port(), kFast);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->online, 7);
  EXPECT_EQ(got->max, 200);
  EXPECT_TRUE(got->players.empty());
  EXPECT_TRUE(got->partial);
  EXPECT_EQ(fake.Received(), std::vector{SourceRequest()});
}

TEST(SourceQuery, AnswersOneChallengeWithTheSameRequestAndTheChallengeBytes) {
  const std::string challenge("\x01\xFF\x00\x7F", 4);
  FakeUdpQueryServer fake([&](const std::string& d) {
    if (d.size() == 25) return std::vector{Challenge(challenge)};
    return std::vector{SourceInfo(3, 16)};
  });
  auto got = QuerySourcePlayers("127.0.0.1", fake.Port(), kFast);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->online, 3);
  EXPECT_EQ(got->max, 16);
  EXPECT_EQ(fake.Received(), (std::vector{SourceRequest(), SourceRequest() + challenge}));
}

TEST(SourceQuery, ASecondChallengeGivesNoAnswer) {
  FakeUdpQueryServer fake([](const std::string&) { return std::vector{Challenge("abcd")}; });
  EXPECT_FALSE(QuerySourcePlayers("127.0.0.1", fake.Port(), kFast));
  EXPECT_EQ(fake.Received().size(), 2u);
}

TEST(SourceQuery, RefusesMalformedReplies) {
  std::string info = SourceInfo(1, 2);
  size_t game = info.find("Counter-Strike");
  size_t after_texts = game + std::string("Counter-Strike").size() + 1;
  struct Case {
    const char* what;
    std::string reply;
  } cases[] = {
      {"cut inside the game name", info.substr(0, game + 4)},
      {"ending right after the four texts", info.substr(0, after_texts)},
      {"only the application id and players", info.substr(0, after_texts + 3)},
      {"shorter than six bytes", std::string("\xFF\xFF\xFF\xFFI", 5)},
      {"another reply type", std::string("\xFF\xFF\xFF\xFFm\x11", 6) + info.substr(6)},
      {"a challenge too short to answer", Challenge("ab")},
  };
  for (const auto& c : cases) {
    FakeUdpQueryServer fake([&](const std::string&) { return std::vector{c.reply}; });
    EXPECT_FALSE(QuerySourcePlayers("127.0.0.1", fake.Port(), kFast)) << c.what;
  }
  // The count bytes right at the end are enough.
  FakeUdpQueryServer exact(
      [&](const std::string&) { return std::vector{info.substr(0, after_texts + 4)}; });
  auto got = QuerySourcePlayers("127.0.0.1", exact.Port(), kFast);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->online, 1);
}

TEST(SourceQuery, OneDeadlineCoversTheChallengeRound) {
  // Each reply comes in time on its own, both together do not.
  FakeUdpQueryServer slow(
      [](const std::string& d) {
        if (d.size() == 25) return std::vector{Challenge("abcd")};
        return std::vector{SourceInfo(1, 2)};
      },
      250ms);
  EXPECT_FALSE(QuerySourcePlayers("127.0.0.1", slow.Port(), kFast));
  FakeUdpQueryServer silent([](const std::string&) { return std::vector<std::string>{}; });
  EXPECT_FALSE(QuerySourcePlayers("127.0.0.1", silent.Port(), kFast));
}

TEST(QueryPlayers, PicksThePortAndProtocolByExactSlug) {
  FakeUdpQueryServer fake([](const std::string&) { return std::vector{SourceInfo(4, 9)}; });
  const int p = fake.Port();
  struct Case {
    const char* slug;
    std::int64_t game_port;
    bool answers;
  } cases[] = {
      {"cs2", p, true},
      {"cs16", p, true},
      {"gmod", p, true},
      {"rust", p - 2, true},
      {"valheim", p - 1, true},
      {"rust", p, false},
      {"CS2", p, false},
      {"ark", p, false},
      {"cs2", 0, false},
      {"cs2", -5, false},
      {"cs2", 65536, false},
      {"rust", 65534, false},
      {"cs2", std::int64_t{1} << 32 | p, false},
  };
  for (const auto& c : cases) {
    auto got = QueryPlayers(Context::Background(), c.slug, c.game_port, kFast);
    EXPECT_EQ(got.has_value(), c.answers) << c.slug << " " << c.game_port;
    if (got) {
      EXPECT_EQ(got->online, 4);
    }
  }
}

TEST(QueryPlayers, PortZeroSendsNothing) {
  FakeUdpQueryServer fake([](const std::string&) { return std::vector{SourceInfo(4, 9)}; });
  EXPECT_FALSE(QueryPlayers(Context::Background(), "minecraft_bedrock", 0, kFast));
  EXPECT_TRUE(fake.Received().empty());
}

std::string Pong(const std::string& id_text) {
  std::string d(1, '\x1C');
  d += std::string(16, '\x05');
  d += std::string("\x00\xFF\xFF\x00\xFE\xFE\xFE\xFE\xFD\xFD\xFD\xFD\x12\x34\x56\x78", 16);
  d.push_back(static_cast<char>(id_text.size() >> 8));
  d.push_back(static_cast<char>(id_text.size() & 0xFF));
  return d + id_text;
}

TEST(BedrockQuery, ReadsTheFifthAndSixthFieldOfThePong) {
  FakeUdpQueryServer fake([](const std::string&) {
    return std::vector{Pong("MCPE;Dedicated Server;649;1.20.62;3;10;1234;Bedrock level;Survival")};
  });
  auto got = QueryPlayers(Context::Background(), "minecraft_bedrock", fake.Port(), kFast);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->online, 3);
  EXPECT_EQ(got->max, 10);
  EXPECT_TRUE(got->partial);
  std::string ping("\x01", 1);
  ping += std::string(8, '\0');
  ping += std::string("\x00\xFF\xFF\x00\xFE\xFE\xFE\xFE\xFD\xFD\xFD\xFD\x12\x34\x56\x78", 16);
  ping += std::string(8, '\0');
  EXPECT_EQ(fake.Received(), std::vector{ping});
}

TEST(BedrockQuery, RefusesMalformedPongs) {
  std::string wrong_id = Pong("MCPE;m;649;1.20.62;3;10");
  wrong_id[0] = '\x1D';
  struct Case {
    const char* what;
    std::string reply;
  } cases[] = {
      {"five fields", Pong("MCPE;m;649;1.20.62;3")},
      {"a count that is not a number", Pong("MCPE;m;649;1.20.62;three;10")},
      {"not a pong", wrong_id},
      {"no text at all", Pong("")},
  };
  for (const auto& c : cases) {
    FakeUdpQueryServer fake([&](const std::string&) { return std::vector{c.reply}; });
    EXPECT_FALSE(QueryBedrockPlayers("127.0.0.1", fake.Port(), kFast)) << c.what;
  }
}

class CitizenFxQuery : public ::testing::Test {
 protected:
  std::optional<PlayerList> Query() {
    return QueryPlayers(Context::Background(), "fivem", http_.Port(), kFast);
  }
  kv::testing::FakeHttpServer http_;
};

TEST_F(CitizenFxQuery, ListsEveryPlayerWithIdentifiersAndTheLimit) {
  http_.Route("GET /players.json", kv::testing::FakeResponse{.body = R"([
    {"endpoint":"127.0.0.1","id":3,"identifiers":["license:abc","discord:42"],"name":"Ann","ping":31},
    {"ID":9,"NAME":"Bob","Ping":12},
    {"id":12,"identifiers":[],"name":"","ping":0}])"});
  http_.Route("GET /dynamic.json", kv::testing::FakeResponse{.body = R"({"sv_maxclients":"48"})"});
  auto got = Query();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->online, 3);
  EXPECT_EQ(got->max, 48);
  EXPECT_FALSE(got->partial);
  ASSERT_EQ(got->players.size(), 3u);
  EXPECT_EQ(got->players[0].name, "Ann");
  EXPECT_EQ(got->players[0].id, "license:abc");
  EXPECT_EQ(got->players[0].ping, 31);
  EXPECT_EQ(got->players[0].server_id, 3);
  EXPECT_EQ(got->players[0].identifiers, (std::vector<std::string>{"license:abc", "discord:42"}));
  EXPECT_EQ(got->players[1].name, "Bob");
  EXPECT_EQ(got->players[1].server_id, 9);
  EXPECT_EQ(got->players[1].id, "");
  EXPECT_FALSE(got->players[1].identifiers.has_value());
  EXPECT_EQ(got->players[2].identifiers, std::vector<std::string>{});
}

TEST_F(CitizenFxQuery, TheLimitIsLostAloneWhenTheSecondDocumentFails) {
  http_.Route("GET /players.json", kv::testing::FakeResponse{.body = "[]"});
  for (const char* dynamic : {"", "{\"sv_maxclients\":\"many\"}", "not json", "[1]"}) {
    if (*dynamic != '\0') {
      http_.Route("GET /dynamic.json", kv::testing::FakeResponse{.body = dynamic});
    }
    auto got = Query();
    ASSERT_TRUE(got) << dynamic;
    EXPECT_EQ(got->online, 0);
    EXPECT_EQ(got->max, 0) << dynamic;
  }
  http_.Route("GET /dynamic.json", kv::testing::FakeResponse{.body = R"({"sv_maxclients":32})"});
  EXPECT_EQ(Query()->max, 32);
}

TEST_F(CitizenFxQuery, RefusesPlayerDocumentsItCannotRead) {
  http_.Route("GET /dynamic.json", kv::testing::FakeResponse{.body = R"({"sv_maxclients":8})"});
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"not JSON", "<html>"},
      {"an object", "{}"},
      {"a name of the wrong kind", R"([{"name":5}])"},
      {"identifiers of the wrong kind", R"([{"name":"a","identifiers":"x"}])"},
      {"beyond the size cap", "[" + std::string(kMaxReplyBytes, ' ') + "]"},
  };
  for (const auto& c : cases) {
    http_.Route("GET /players.json", kv::testing::FakeResponse{.body = c.body});
    EXPECT_FALSE(Query()) << c.what;
  }
  http_.Route("GET /players.json", kv::testing::FakeResponse{.body = "null"});
  auto got = Query();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->online, 0);
  EXPECT_EQ(got->max, 8);
}

TEST_F(CitizenFxQuery, NoServerNoAnswer) {
  int port = http_.Port();
  auto closed = std::make_unique<kv::testing::FakeHttpServer>();
  port = closed->Port();
  closed.reset();
  EXPECT_FALSE(QueryCitizenFxPlayers(Context::Background(), "127.0.0.1", port, kFast));
}

// A Minecraft status reply frame around `json`, announcing `length` (default: its own).
std::string StatusFrame(const std::string& json, std::optional<std::uint32_t> length = {}) {
  std::string packet = WriteVarInt(0) + WriteVarInt(length.value_or(json.size())) + json;
  return WriteVarInt(static_cast<std::uint32_t>(packet.size())) + packet;
}

// Answers once the handshake and the status request are in.
FakeTcpQueryServer::Script StatusServer(std::string reply) {
  return [reply](const std::string& got) -> std::optional<std::string> {
    if (got.empty() || got.size() < static_cast<unsigned char>(got[0]) + 1u + 2u) {
      return std::nullopt;
    }
    return reply;
  };
}

std::string Status(int online, int max, const base::Json& sample) {
  return base::DumpJson(
      base::Json{{"version", {{"name", "1.21"}, {"protocol", 767}}},
                 {"players", {{"online", online}, {"max", max}, {"sample", sample}}},
                 {"description", "hi"}});
}

TEST(MinecraftQuery, SendsTheHandshakeAndReadsTheSample) {
  base::Json sample = base::Json::array();
  for (int i = 0; i < 12; ++i) {
    sample.push_back({{"name", "p" + std::to_string(i)}, {"id", "id" + std::to_string(i)}});
  }
  sample.push_back({{"name", ""}, {"id", "00000000-0000-0000-0000-000000000000"}});
  FakeTcpQueryServer fake(StatusServer(StatusFrame(Status(25, 100, sample))));
  auto got = QueryPlayers(Context::Background(), "minecraft", fake.Port(), kFast);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->online, 25);
  EXPECT_EQ(got->max, 100);
  ASSERT_EQ(got->players.size(), 12u);
  EXPECT_EQ(got->players[11].name, "p11");
  EXPECT_EQ(got->players[11].id, "id11");
  EXPECT_TRUE(got->partial);

  std::string expected(
      "\x13\x00\xFF\xFF\xFF\xFF\x0F\x09"
      "127.0.0.1",
      17);
  expected.push_back(static_cast<char>(fake.Port() >> 8));
  expected.push_back(static_cast<char>(fake.Port() & 0xFF));
  expected += std::string("\x01\x01\x00", 3);
  EXPECT_EQ(fake.Received(), std::vector{expected});
}

TEST(MinecraftQuery, EverybodyNamedIsNotPartialAndNoPlayersMeansZero) {
  FakeTcpQueryServer full(StatusServer(StatusFrame(Status(
      2, 20, base::Json::array({{{"name", "a"}, {"id", "x"}}, {{"name", "b"}, {"id", "y"}}})))));
  auto got = QueryMinecraftPlayers("127.0.0.1", full.Port(), kFast);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->partial);
  EXPECT_EQ(got->players.size(), 2u);

  FakeTcpQueryServer none(StatusServer(StatusFrame(R"({"description":"x"})")));
  got = QueryMinecraftPlayers("127.0.0.1", none.Port(), kFast);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->online, 0);
  EXPECT_EQ(got->max, 0);
  EXPECT_TRUE(got->players.empty());
}

TEST(MinecraftQuery, RefusesMalformedTruncatedOversizedAndLateReplies) {
  std::string good = StatusFrame(Status(1, 2, base::Json::array()));
  struct Case {
    const char* what;
    std::string reply;
    std::chrono::milliseconds delay = 0ms;
  } cases[] = {
      {"an empty text", StatusFrame("")},
      {"cut inside the text", good.substr(0, good.size() - 5)},
      {"cut inside a VarInt", std::string("\x05\x00\x80", 3)},
      {"a six-byte VarInt", std::string("\x05\x00\x80\x80\x80\x80\x80\x01", 8)},
      {"not JSON", StatusFrame("{not json")},
      {"a length beyond the cap", StatusFrame("{}", kMaxReplyBytes + 1)},
      {"the largest length a VarInt holds", StatusFrame("{}", 0xFFFFFFFFu)},
      {"too late", good, 700ms},
  };
  for (const auto& c : cases) {
    FakeTcpQueryServer fake(StatusServer(c.reply), c.delay);
    EXPECT_FALSE(QueryMinecraftPlayers("127.0.0.1", fake.Port(), kFast)) << c.what;
  }
}

TEST(VarInt, ReadsAndWritesTheProtocolForm) {
  struct Case {
    std::string bytes;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {std::string("\x00", 1), 0u},
      {"\x7F", 127u},
      {"\x80\x01", 128u},
      {"\xFF\xFF\xFF\xFF\x0F", 0xFFFFFFFFu},
      {"\x80\x80\x80\x80\x80", std::nullopt},  // the fifth byte still continues
      {"\x80", std::nullopt},                  // the source ends
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    auto got = ReadVarInt([&]() -> Result<std::uint8_t> {
      if (pos >= c.bytes.size()) return Fail("end");
      return static_cast<std::uint8_t>(c.bytes[pos++]);
    });
    EXPECT_EQ(got.has_value(), c.value.has_value());
    if (got && c.value) {
      EXPECT_EQ(*got, *c.value);
      EXPECT_EQ(WriteVarInt(*c.value), c.bytes);
    }
  }
}

TEST(Uuid, ParsesEveryAcceptedForm) {
  auto want = ParseUuid("069a79f4-44e9-4726-a5be-fca90e38aaf5");
  ASSERT_TRUE(want);
  for (const char* form :
       {"069A79F4-44E9-4726-A5BE-FCA90E38AAF5", "{069a79f4-44e9-4726-a5be-fca90e38aaf5}",
        "urn:uuid:069a79f4-44e9-4726-a5be-fca90e38aaf5", "069a79f444e94726a5befca90e38aaf5"}) {
    EXPECT_EQ(ParseUuid(form), want) << form;
  }
  for (const char* bad :
       {"", "069a79f4-44e9-4726-a5be-fca90e38aaf", "069a79f4_44e9-4726-a5be-fca90e38aaf5",
        "g69a79f444e94726a5befca90e38aaf5", "{069a79f4-44e9-4726-a5be-fca90e38aaf5"}) {
    EXPECT_FALSE(ParseUuid(bad)) << bad;
  }
}

class OppedIDs : public kv::testing::ConfigTest {
 protected:
  std::string Folder(const std::string& ops) {
    std::string dir = config_.Root() + "/mc";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/ops.json") << ops;
    return dir;
  }
};

TEST_F(OppedIDs, ReadsParsedUuidsAndSkipsTheRest) {
  auto set = ReadOppedIDs(Folder(R"([
    {"uuid":"069A79F4-44E9-4726-A5BE-FCA90E38AAF5","name":"Notch","level":4},
    {"UUID":"853c80ef3c3749fdaa49938b674adae6"},
    {"uuid":"00000000-0000-0000-0000-000000000000"},
    {"uuid":"not a uuid"},
    {"name":"no uuid"}])"));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(*ParseUuid("069a79f4-44e9-4726-a5be-fca90e38aaf5")));
  EXPECT_TRUE(set.contains(*ParseUuid("853c80ef-3c37-49fd-aa49-938b674adae6")));
}

std::uint64_t PeakResident() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A megabyte of nesting in ops.json would cost a hundred megabytes as a tree: it is refused as
// it is read, within the bounds of a request body.
TEST_F(OppedIDs, NestingBeyondABodysBoundsCostsNothing) {
  std::string dir = Folder(R"([{"uuid":"069A79F4-44E9-4726-A5BE-FCA90E38AAF5"},)" +
                           std::string(1 << 20, '[') + std::string(1 << 20, ']') + "]");
  std::uint64_t before = PeakResident();
  EXPECT_TRUE(ReadOppedIDs(dir).empty());
  std::uint64_t growth = PeakResident() - before;
  EXPECT_LT(growth, 16u << 20) << "peak resident memory grew by " << growth;
}

TEST_F(OppedIDs, AnythingButAnArrayOfObjectsIsEmpty) {
  for (const char* ops :
       {"", "{}", "[1]", "[{\"uuid\":5}]", "[{\"uuid\":\"853c80ef3c3749fdaa49938b674adae6\""}) {
    EXPECT_TRUE(ReadOppedIDs(Folder(ops)).empty()) << ops;
  }
  EXPECT_TRUE(ReadOppedIDs("").empty());
  EXPECT_TRUE(ReadOppedIDs(config_.Root() + "/missing").empty());
}

}  // namespace
}  // namespace kv::query
