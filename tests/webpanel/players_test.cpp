#include "query/players.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_http_server.h"
#include "support/fake_query_server.h"
#include "support/temp_config.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

using kv::testing::WriteAll;

std::string StatusFrame(const std::string& json) {
  std::string packet =
      query::WriteVarInt(0) + query::WriteVarInt(static_cast<std::uint32_t>(json.size())) + json;
  return query::WriteVarInt(static_cast<std::uint32_t>(packet.size())) + packet;
}

// Server 11 is a Minecraft Java server answering its status, 12 a FiveM server, 13 one whose
// slug the account writes with a capital letter (normalised where the record is decoded, so it
// is a Minecraft server too), 15 a Counter-Strike 2 server that is not running.
class PlayersTest : public PanelTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    auto mc = ServerJson(11, "Alpha", kThisDevice, Folder(11));
    mc["game_slug"] = "minecraft";
    mc["port"] = minecraft_.Port();
    auto fx = ServerJson(12, "Bravo", "", Folder(12));
    fx["game_slug"] = "fivem";
    fx["port"] = fivem_.Port();
    auto capital = ServerJson(13, "Charlie", kThisDevice, Folder(13));
    capital["game_slug"] = "Minecraft";
    capital["port"] = minecraft_.Port();
    auto cs = ServerJson(15, "Echo", kThisDevice, Folder(15));
    cs["game_slug"] = "cs2";
    cs["port"] = closedUdpPort();
    std::filesystem::create_directories(Folder(15));
    api_.SetServers(kOwner, base::Json::array({mc, fx, capital, cs}));
    WriteAll(Folder(11) + "/ops.json",
             R"([{"uuid":"069A79F4-44E9-4726-A5BE-FCA90E38AAF5","name":"Notch","level":4}])");
    fivem_.Route(
        "GET /players.json",
        kv::testing::FakeResponse{
            .body = R"([{"id":4,"identifiers":["license:1","fivem:2"],"name":"Ann","ping":40},
                                 {"id":5,"name":"Bob","ping":9}])"});
    fivem_.Route("GET /dynamic.json", kv::testing::FakeResponse{.body = R"({"sv_maxclients":48})"});
    StartPanel();
  }

  static int closedUdpPort() {
    kv::testing::FakeUdpQueryServer gone(
        [](const std::string&) { return std::vector<std::string>{}; });
    return gone.Port();
  }

  kv::testing::FakeTcpQueryServer minecraft_{
      [](const std::string& got) -> std::optional<std::string> {
        if (got.empty() || got.size() < static_cast<unsigned char>(got[0]) + 3u)
          return std::nullopt;
        return StatusFrame(base::DumpJson(base::Json{
            {"players",
             {{"online", 5},
              {"max", 20},
              {"sample", base::Json::array({
                             {{"name", "Notch"}, {"id", "069a79f4-44e9-4726-a5be-fca90e38aaf5"}},
                             {{"name", "Nobody"}, {"id", "00000000-0000-0000-0000-000000000000"}},
                             {{"name", ""}, {"id", "853c80ef-3c37-49fd-aa49-938b674adae6"}},
                             {{"name", "Odd"}, {"id", "not-a-uuid"}},
                         })}}}}));
      }};
  kv::testing::FakeHttpServer fivem_;
};

TEST_F(PlayersTest, AMinecraftServerListsItsSampleWithOperators) {
  Browser owner = Owner();
  auto r = owner.Get("/api/server/11/players");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  base::Json row = {{"ping", nullptr}, {"serverId", nullptr}, {"identifiers", nullptr}};
  auto notch = row, nobody = row, odd = row;
  notch.update({{"name", "Notch"}, {"id", "069a79f4-44e9-4726-a5be-fca90e38aaf5"}, {"op", true}});
  nobody.update(
      {{"name", "Nobody"}, {"id", "00000000-0000-0000-0000-000000000000"}, {"op", false}});
  odd.update({{"name", "Odd"}, {"id", "not-a-uuid"}, {"op", false}});
  EXPECT_EQ(r.Json(), (base::Json{{"supported", true},
                                  {"reachable", true},
                                  {"game", "minecraft"},
                                  {"online", 5},
                                  {"max", 20},
                                  {"partial", true},
                                  {"canCommand", true},
                                  {"players", {notch, nobody, odd}}}));
  // The key order is the documented one.
  EXPECT_TRUE(r.body.starts_with(R"({"supported":true,"reachable":true,"game":"minecraft",)"))
      << r.body;
}

TEST_F(PlayersTest, AFiveMServerListsEveryPlayerAndTheCallersCommandRight) {
  Browser fr = Friend();  // files only on 12
  auto r = fr.Get("/api/server/12/players");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["online"], 2);
  EXPECT_EQ(j["max"], 48);
  EXPECT_EQ(j["partial"], false);
  EXPECT_EQ(j["canCommand"], false);
  EXPECT_EQ(j["players"][0], (base::Json{{"name", "Ann"},
                                         {"id", "license:1"},
                                         {"ping", 40},
                                         {"serverId", 4},
                                         {"identifiers", {"license:1", "fivem:2"}},
                                         {"op", false}}));
  EXPECT_EQ(j["players"][1]["id"], "");
  EXPECT_EQ(j["players"][1]["identifiers"], nullptr);
}

TEST_F(PlayersTest, UnsupportedAndUnreachableServers) {
  Browser owner = Owner();
  auto capital = owner.Get("/api/server/13/players");
  ASSERT_EQ(capital.status, 200);
  EXPECT_EQ(capital.Json()["supported"], true) << capital.body;
  EXPECT_EQ(capital.Json()["game"], "minecraft") << capital.body;

  auto down = owner.Get("/api/server/15/players");
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(down.Json(), (base::Json{{"supported", true},
                                     {"reachable", false},
                                     {"game", "cs2"},
                                     {"online", 0},
                                     {"max", 0},
                                     {"players", base::Json::array()}}));
}

TEST_F(PlayersTest, TheGateAnswersForStrangersAndSignedOutBrowsers) {
  EXPECT_EQ(NewBrowser().Get("/api/server/11/players").status, 401);
  Browser stranger = SignedIn(kStranger, "stranger-pw");
  EXPECT_EQ(stranger.Get("/api/server/11/players").status, 403);
  EXPECT_TRUE(minecraft_.Received().empty());
}

}  // namespace
}  // namespace kv::webpanel::testing
