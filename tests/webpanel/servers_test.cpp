#include <gtest/gtest.h>

#include <filesystem>

#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

using ServersTest = PanelTest;

base::Json perms(bool owner, bool power, bool command, bool files, bool schedules, bool plugins,
                 bool database, bool users, bool backups) {
  return {{"owner", owner},       {"power", power},         {"command", command},
          {"files", files},       {"schedules", schedules}, {"plugins", plugins},
          {"database", database}, {"users", users},         {"backups", backups}};
}

const base::Json kAll = perms(true, true, true, true, true, true, true, true, true);

std::vector<std::int64_t> ids(const base::Json& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r["id"].get<std::int64_t>());
  return out;
}

TEST_F(ServersTest, OwnerSeesEveryServerOfTheAccount) {
  // The account lists them out of order; the panel sorts by id.
  api_.SetServers(kOwner, base::Json::array({
                              ServerJson(13, "Charlie", "dev-other", Folder(13), "Online"),
                              ServerJson(11, "Alpha", kThisDevice, Folder(11)),
                              ServerJson(14, "Delta", kThisDevice, Folder(14)),
                              ServerJson(12, "Bravo", "", Folder(12)),
                          }));
  Browser b = Owner();
  auto r = b.Get("/api/servers");
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = r.Json()["servers"];
  ASSERT_EQ(ids(rows), (std::vector<std::int64_t>{11, 12, 13, 14}));

  const auto& alpha = rows[0];
  EXPECT_EQ(alpha.size(), 22u);
  EXPECT_EQ(alpha["name"], "Alpha");
  EXPECT_EQ(alpha["game"], "Minecraft Bedrock");
  EXPECT_EQ(alpha["gameSlug"], "minecraft_bedrock");
  EXPECT_EQ(alpha["isSteam"], false);
  EXPECT_EQ(alpha["port"], 19132);
  EXPECT_EQ(alpha["createdAt"], "2025-03-01 14:05");
  EXPECT_EQ(alpha["path"], Folder(11));
  EXPECT_EQ(alpha["running"], false);
  EXPECT_TRUE(alpha["uptimeSeconds"].is_null());
  EXPECT_EQ(alpha["hasSession"], false);
  EXPECT_EQ(alpha["onAnotherDevice"], false);
  EXPECT_EQ(alpha["canClaim"], false);
  EXPECT_EQ(alpha["deviceId"], kThisDevice);
  EXPECT_EQ(alpha["deviceName"], "PC dev-this");
  EXPECT_EQ(alpha["perms"], kAll);

  const auto& charlie = rows[2];
  EXPECT_EQ(charlie["onAnotherDevice"], true);
  EXPECT_EQ(charlie["canClaim"], true);
  EXPECT_EQ(charlie["running"], true);  // from the account's "Online"
  EXPECT_EQ(charlie["hasSession"], false);
  EXPECT_TRUE(charlie["uptimeSeconds"].is_null());
  EXPECT_EQ(rows[3]["canClaim"], false);  // this device's, folder missing
}

TEST_F(ServersTest, SharedUserSeesOnlyLocalServersSharedWithHim) {
  Browser pal = Friend();
  auto r = pal.Get("/api/servers");
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = r.Json()["servers"];
  // 13 is shared with him but lives on another PC; 14 is not shared.
  ASSERT_EQ(ids(rows), (std::vector<std::int64_t>{11, 12}));
  EXPECT_TRUE(rows[0]["path"].is_null());
  EXPECT_EQ(rows[0]["deviceName"], "");
  EXPECT_EQ(rows[0]["deviceId"], kThisDevice);
  EXPECT_EQ(rows[0]["perms"], perms(false, false, true, true, false, false, false, false, false));
  EXPECT_EQ(rows[1]["perms"], perms(false, false, false, true, false, false, false, false, false));

  auto detail = pal.Get("/api/server/11");
  ASSERT_EQ(detail.status, 200) << detail.body;
  auto j = detail.Json();
  EXPECT_TRUE(j["publicIp"].is_null());
  EXPECT_TRUE(j["localIp"].is_null());
  EXPECT_EQ(j["address"], "203.0.113.7:19132");
  EXPECT_EQ(j["perms"], perms(false, false, true, true, false, false, false, false, false));
}

TEST_F(ServersTest, DetailOfTheOwner) {
  Browser b = Owner();
  auto r = b.Get("/api/server/11");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j.size(), 27u);
  EXPECT_EQ(j["id"], 11);
  // What the page offers comes as flags, never as slug comparisons in the browser.
  EXPECT_EQ(j["isMinecraftJava"], false);  // a Bedrock server
  EXPECT_EQ(j["isDiscordBot"], false);
  EXPECT_EQ(j["palworldTools"], false);
  EXPECT_EQ(j["forumPlugins"], false);
  EXPECT_EQ(j["stopGraceMs"], 120000);
  EXPECT_EQ(j["palette"], "minecraft_bedrock");
  EXPECT_EQ(j["gameVersion"], "");
  EXPECT_EQ(j["cover"], "");
  EXPECT_EQ(j["session"], false);
  EXPECT_EQ(j["publicIp"], "203.0.113.7");
  EXPECT_EQ(j["hidePublicIp"], false);
  EXPECT_EQ(j["address"], "203.0.113.7:19132");
  EXPECT_EQ(j["addressIsTunnel"], false);
  EXPECT_EQ(j["port"], 19132);
  EXPECT_EQ(j["config"], true);
  EXPECT_EQ(j["perms"], kAll);
  EXPECT_EQ(j["localIp"], kLanAddress + ":19132");
}

TEST_F(ServersTest, DetailFollowsThePortOfTheServersOwnConfiguration) {
  kv::testing::WriteAll(Folder(11) + "/server.properties", "motd=x\nserver-port=25570\n");
  Browser b = Owner();
  auto r = b.Get("/api/server/11");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["port"], 25570);
  EXPECT_EQ(r.Json()["address"], "203.0.113.7:25570");
  ASSERT_TRUE(WaitUntil([&] { return api_.Count("PUT /api/v1/servers") == 1; }));
  base::Json sent;
  for (const auto& req : api_.Requests()) {
    if (req.method == "PUT" && req.path == "/api/v1/servers")
      sent = base::ParseJson(req.body).value();
  }
  EXPECT_EQ(sent, (base::Json{{"port", 25570}, {"server_id", 11}}));

  // Once the service's answer is in, the catalogue holds the new port (the list shows it) and a
  // second view sends nothing. The fake counts the call before it answers, so wait for that.
  ASSERT_TRUE(
      WaitUntil([&] { return b.Get("/api/servers").Json()["servers"][0]["port"] == 25570; }));
  EXPECT_EQ(b.Get("/api/server/11").Json()["port"], 25570);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(api_.Count("PUT /api/v1/servers"), 1);
}

TEST_F(ServersTest, GatesAnswerWithTheirOwnStatus) {
  Browser owner = Owner();
  Browser pal = Friend();
  Browser stranger = SignedIn(kStranger, "stranger-pw");
  Browser nobody = NewBrowser();
  api_.SetShares(12, base::Json::array({Share(kStrangerID, {}), Share(kFriendID, {.files = 1})}));
  struct Case {
    Browser* who;
    std::string path;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {&nobody, "/api/server/11", 401, "Not authenticated."},
      {&nobody, "/api/servers", 401, "Not authenticated."},
      {&owner, "/api/server/abc", 400, "Bad server id."},
      {&owner, "/api/server/0", 400, "Bad server id."},
      {&owner, "/api/server/-3", 400, "Bad server id."},
      {&owner, "/api/server/+11", 200, ""},
      {&owner, "/api/server/99", 404, "Server not found in this account."},
      {&stranger, "/api/server/99", 404, "Server not found in this account."},
      // A share whose every flag is 0 grants nothing.
      {&stranger, "/api/server/12", 403, "Forbidden."},
      {&pal, "/api/server/14", 403, "Forbidden."},
      {&owner, "/api/server/13", 409,
       "This server belongs to another device. Open its host panel or claim it before managing "
       "it here."},
      {&owner, "/api/server/14", 409,
       "This server's folder is not available on this host. You can remove its account entry "
       "from the server list."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = c.who->Get(c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Error(), c.error);
  }
}

TEST_F(ServersTest, ShareMatchingRules) {
  Browser pal = Friend();
  auto row = [](base::Json share, std::int64_t user_id, std::int64_t shared_user_id) {
    share["user_id"] = user_id;
    share["shared_user_id"] = shared_user_id;
    return share;
  };
  struct Case {
    std::string name;
    base::Json shares;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"user id when no shared user id", {row(Share(0, {.power = 1}), kFriendID, 0)}, true},
      {"ids that disagree never match", {row(Share(0, {.power = 1}), 9, kFriendID)}, false},
      {"a value of 2 grants nothing", {row(Share(0, {.power = 2}), 0, kFriendID)}, false},
      {"the first match decides",
       {row(Share(0, {}), 0, kFriendID), row(Share(0, {.power = 1}), 0, kFriendID)},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.SetShares(12, c.shares);
    EXPECT_EQ(pal.Get("/api/server/12").status, c.allowed ? 200 : 403);
  }
  // Every flag a share can give, still never the owner's two.
  api_.SetShares(12, base::Json::array({Share(kFriendID, {1, 1, 1, 1, 1, 1, 1})}));
  EXPECT_EQ(pal.Get("/api/server/12").Json()["perms"],
            perms(false, true, true, true, true, true, true, false, true));
}

TEST_F(ServersTest, TheCatalogueIsReusedForFourSecondsAndDroppedOnAccountChange) {
  ColdCatalogue();
  Browser b = Owner();
  int before = api_.Count("GET /api/v1/servers");
  ASSERT_EQ(b.Get("/api/servers").status, 200);
  ASSERT_EQ(b.Get("/api/server/11").status, 200);
  ASSERT_EQ(b.Get("/api/servers").status, 200);
  EXPECT_EQ(api_.Count("GET /api/v1/servers"), before + 1);

  // The host account changes: the old account's servers are gone at once.
  session::State other{
      .email = kStranger, .token = api_.IssueToken(kStranger), .device_id = kThisDevice};
  ASSERT_TRUE(store_->Save(other));
  ASSERT_TRUE(client_->ReloadSession());
  Browser stranger = SignedIn(kStranger, "stranger-pw");
  std::filesystem::create_directories(Folder(99));
  EXPECT_EQ(stranger.Get("/api/server/11").status, 404);
  EXPECT_EQ(stranger.Get("/api/server/99").status, 200);
}

TEST_F(ServersTest, CatalogueRefreshesAfterFourSeconds) {
  Browser b = Owner();
  ASSERT_EQ(b.Get("/api/servers").status, 200);
  int before = api_.Count("GET /api/v1/servers");
  std::this_thread::sleep_for(4100ms);
  ASSERT_EQ(b.Get("/api/servers").status, 200);
  EXPECT_EQ(api_.Count("GET /api/v1/servers"), before + 1);
}

TEST_F(ServersTest, ListFailsWhenTheAccountCannotBeRead) {
  ColdCatalogue();
  Browser b = Owner();
  api_.FailNext("GET /api/v1/servers", 1, 500, R"({"error":"down"})");
  auto r = b.Get("/api/servers");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "Couldn't load the account server list. Please retry.");
}

TEST_F(ServersTest, ClaimMovesAnEntryToThisPC) {
  Browser pal = Friend();
  auto r = pal.Post("/api/server/13/claim");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "Owner only.");

  Browser b = Owner();
  r = b.Post("/api/server/14/claim");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(),
            "This server's folder isn't on this machine. Claim it from the Kestrova app, where you "
            "can point at where the files actually are.");

  r = b.Post("/api/server/13/claim", R"({"Name":"  Renamed  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true}}));
  base::Json sent;
  for (const auto& req : api_.Requests()) {
    if (req.path == "/api/v1/servers/claim") sent = base::ParseJson(req.body).value();
  }
  EXPECT_EQ(sent, (base::Json{{"device_id", kThisDevice},
                              {"path", Folder(13)},
                              {"name", "Renamed"},
                              {"server_id", 13}}));
  auto detail = b.Get("/api/server/13");
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(detail.Json()["name"], "Renamed");

  // A refusal of the account carries its own sentence.
  api_.FailNext("POST /api/v1/servers/claim", 1, 409, R"({"error":"Already claimed."})");
  r = b.Post("/api/server/13/claim", "not json");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "Already claimed.");
}

}  // namespace
}  // namespace kv::webpanel::testing
