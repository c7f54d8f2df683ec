#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "api/client.h"
#include "api/country.h"
#include "platform/region.h"
#include "support/fake_account_api.h"
#include "support/temp_config.h"

namespace kv::api {
namespace {

using kv::testing::ScopedEnv;

using kv::testing::FakeAccountAPI;

// A signed-in client against a fake that records every request and answers {} to each.
class EndpointTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 7,
                     .email = "alice@example.com",
                     .password = "pw",
                     .servers = base::Json::array({{{"id", 12}, {"name", "Lobby"}}}),
                     .server_tunnels = {{12, {{"tunnel_id", "t-12"}}}, {0, {{"tunnel_id", "t-0"}}}},
                     .farwire_connect = {{"state", "a b&c/="}},
                     .webhooks = base::Json::array({{{"id", 4}, {"name", "Ops"}}})});
    api_.AcceptAll();
    const session::Store store;
    auto st = store.Load();
    ASSERT_TRUE(st);
    st->email = "alice@example.com";
    st->token = api_.IssueToken("alice@example.com");
    ASSERT_TRUE(store.Save(*st));
    client_ = std::make_unique<Client>(
        NewAccountHTTPClient(), *st, "pw",
        ClientOptions{.base_url = api_.URL(), .store = std::make_shared<session::Store>()});
  }

  // The one request the fake saw since the last call.
  net::Request Only() {
    auto reqs = api_.Requests();
    api_.Http().ClearRequests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? net::Request{} : reqs.back();
  }

  ScopedEnv locale_{"LC_ALL", "en_GB.UTF-8"};
  FakeAccountAPI api_;
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
};

template <class T>
bool ok(const Result<T>& r) {
  if (!r) ADD_FAILURE() << r.error().What();
  return r && r->OK();
}
template <class T>
bool ok(const std::pair<T, Status>& r) {
  if (!r.second) ADD_FAILURE() << r.second.error().What();
  return r.second && r.first.OK();
}

TEST_F(EndpointTest, EveryWrapperSendsItsMethodPathAndBody) {
  Client& c = *client_;
  const std::string dev = c.DeviceID();
  const Client::SharePermissions perms{.power_actions = 1,
                                       .send_commands = 0,
                                       .file_access = 1,
                                       .schedules = 0,
                                       .plugins = 1,
                                       .database = 0,
                                       .backups = 1};
  const base::Json perm_keys = {{"can_power_actions", 1}, {"can_send_commands", 0},
                                {"can_file_access", 1},   {"can_schedules", 0},
                                {"can_plugins", 1},       {"can_database", 0},
                                {"can_backups", 1}};
  auto with = [](base::Json j, const base::Json& more) {
    j.update(more);
    return j;
  };
  // From LC_ALL above, unless the system keeps a region setting of its own (Windows).
  const std::string uk =
      platform::UserRegionCode().empty() ? "United Kingdom" : currentUserCountryEnglish();

  struct Case {
    const char* name;
    std::function<bool()> call;
    const char* method;
    std::string target;
    std::optional<base::Json> body;  // nullopt: no body at all
  };
  const std::vector<Case> cases = {
      {"CreateServer",
       [&] {
         return ok(c.CreateServer(
             ctx_, {.name = "Lobby", .game_id = 3, .path = "/srv/l", .port = 25565}));
       },
       "POST", "/api/v1/servers",
       base::Json{{"name", "Lobby"}, {"game_id", 3}, {"path", "/srv/l"}, {"port", 25565}}},
      {"DeleteServer", [&] { return ok(c.DeleteServer(ctx_, 12)); }, "DELETE", "/api/v1/servers",
       base::Json{{"server_id", 12}}},
      {"UpdateServer",
       [&] {
         return ok(c.UpdateServer(ctx_, 12, {{"status", "online"}, {"server_id", 99}}));
       },
       "PUT", "/api/v1/servers", base::Json{{"status", "online"}, {"server_id", 12}}},
      {"UpdateServer without a map", [&] { return ok(c.UpdateServer(ctx_, 12)); }, "PUT",
       "/api/v1/servers", base::Json{{"server_id", 12}}},
      {"ClaimServer",
       [&] {
         return ok(c.ClaimServer(ctx_, 12, {{"device_id", dev}, {"path", "/p"}}));
       },
       "POST", "/api/v1/servers/claim",
       base::Json{{"device_id", dev}, {"path", "/p"}, {"server_id", 12}}},
      {"GetSchedules all", [&] { return ok(c.GetSchedules(ctx_, 0)); }, "GET", "/api/v1/schedules",
       std::nullopt},
      {"GetSchedules one", [&] { return ok(c.GetSchedules(ctx_, 5)); }, "GET",
       "/api/v1/schedules?server_id=5", std::nullopt},
      {"CreateSchedule",
       [&] {
         return ok(c.CreateSchedule(ctx_, {.server_id = 5,
                                           .name = "Nightly",
                                           .action = "restart",
                                           .schedule_type = "daily",
                                           .time_of_day = "04:00",
                                           .enabled = 1}));
       },
       "POST", "/api/v1/schedules",
       base::Json{{"server_id", 5},
                  {"name", "Nightly"},
                  {"action", "restart"},
                  {"schedule_type", "daily"},
                  {"time_of_day", "04:00"},
                  {"enabled", 1}}},
      {"UpdateSchedule",
       [&] {
         return ok(c.UpdateSchedule(ctx_, 7, {{"enabled", 0}}));
       },
       "PUT", "/api/v1/schedules", base::Json{{"enabled", 0}, {"id", 7}}},
      {"DeleteSchedule", [&] { return ok(c.DeleteSchedule(ctx_, 7)); }, "DELETE",
       "/api/v1/schedules", base::Json{{"id", 7}}},
      {"GetWebhooks all", [&] { return ok(c.GetWebhooks(ctx_, 0)); }, "GET", "/api/v1/webhooks",
       std::nullopt},
      {"GetWebhooks one", [&] { return ok(c.GetWebhooks(ctx_, 3)); }, "GET",
       "/api/v1/webhooks?server_id=3", std::nullopt},
      {"CreateWebhook",
       [&] {
         return ok(c.CreateWebhook(ctx_, "Ops", "https://hooks.example/x", "start,stop",
                                   base::Json{{"start", {{"mention", true}}}}, 3, 0));
       },
       "POST", "/api/v1/webhooks",
       base::Json{{"name", "Ops"},
                  {"url", "https://hooks.example/x"},
                  {"events", "start,stop"},
                  {"event_config", {{"start", {{"mention", true}}}}},
                  {"server_id", 3},
                  {"enabled", 1}}},
      {"CreateWebhook unbound",
       [&] { return ok(c.CreateWebhook(ctx_, "A", "u", "e", std::nullopt, std::nullopt, 1)); },
       "POST", "/api/v1/webhooks",
       base::Json{{"name", "A"}, {"url", "u"}, {"events", "e"}, {"enabled", 1}}},
      {"UpdateWebhook",
       [&] {
         return ok(c.UpdateWebhook(ctx_, 4, {{"enabled", 0}}));
       },
       "PUT", "/api/v1/webhooks", base::Json{{"enabled", 0}, {"id", 4}}},
      {"DeleteWebhook", [&] { return ok(c.DeleteWebhook(ctx_, 4)); }, "DELETE", "/api/v1/webhooks",
       base::Json{{"id", 4}}},
      {"GetSharedUsers", [&] { return ok(c.GetSharedUsers(ctx_, 0)); }, "GET",
       "/api/v1/servers/share?server_id=0", std::nullopt},
      {"ShareServer", [&] { return ok(c.ShareServer(ctx_, 12, "bob@example.com", perms)); }, "POST",
       "/api/v1/servers/share", with(perm_keys, {{"server_id", 12}, {"email", "bob@example.com"}})},
      {"UpdateSharePermissions", [&] { return ok(c.UpdateSharePermissions(ctx_, 9, perms)); },
       "PUT", "/api/v1/servers/share", with(perm_keys, {{"share_id", 9}})},
      {"UnshareServer", [&] { return ok(c.UnshareServer(ctx_, 9)); }, "POST",
       "/api/v1/servers/unshare", base::Json{{"share_id", 9}}},
      {"GetInstalledPlugins", [&] { return ok(c.GetInstalledPlugins(ctx_, 0)); }, "GET",
       "/api/v1/plugins?server_id=0", std::nullopt},
      {"RegisterInstalledPlugin",
       [&] {
         return ok(c.RegisterInstalledPlugin(ctx_, {.server_id = 12,
                                                    .source = "modrinth",
                                                    .external_id = "AANobbMI",
                                                    .name = "Sodium",
                                                    .file_path = "mods/sodium.jar",
                                                    .plugin_type = "mod"}));
       },
       "POST", "/api/v1/plugins",
       base::Json{{"server_id", 12},
                  {"source", "modrinth"},
                  {"external_id", "AANobbMI"},
                  {"name", "Sodium"},
                  {"file_path", "mods/sodium.jar"},
                  {"plugin_type", "mod"}}},
      {"UpdateInstalledPlugin",
       [&] {
         return ok(c.UpdateInstalledPlugin(ctx_, 5, {{"version", "2.0"}}));
       },
       "PUT", "/api/v1/plugins", base::Json{{"version", "2.0"}, {"id", 5}}},
      {"UninstallPlugin", [&] { return ok(c.UninstallPlugin(ctx_, 5)); }, "DELETE",
       "/api/v1/plugins", base::Json{{"id", 5}}},
      {"GetSettings", [&] { return ok(c.GetSettings(ctx_)); }, "GET", "/api/v1/settings",
       std::nullopt},
      {"UpdateSettings ftp", [&] { return ok(c.UpdateSettings(ctx_, 2121, std::nullopt)); }, "PUT",
       "/api/v1/settings", base::Json{{"ftp_port", 2121}}},
      {"UpdateSettings none",
       [&] { return ok(c.UpdateSettings(ctx_, std::nullopt, std::nullopt)); }, "PUT",
       "/api/v1/settings", base::Json::object()},
      {"FarwireConnect", [&] { return ok(c.FarwireConnect(ctx_, "cli")); }, "POST",
       "/api/v1/farwire/connect", base::Json{{"mode", "cli"}}},
      {"FarwireConnect without mode", [&] { return ok(c.FarwireConnect(ctx_, "")); }, "POST",
       "/api/v1/farwire/connect", base::Json::object()},
      {"FarwireConnectStatus", [&] { return ok(c.FarwireConnectStatus(ctx_, "a b&c/=")); }, "GET",
       "/api/v1/farwire/connect/status?state=a+b%26c%2F%3D", std::nullopt},
      {"FarwireStatus", [&] { return ok(c.FarwireStatus(ctx_)); }, "GET", "/api/v1/farwire/status",
       std::nullopt},
      {"FarwireDisconnect", [&] { return ok(c.FarwireDisconnect(ctx_)); }, "POST",
       "/api/v1/farwire/disconnect", base::Json::object()},
      {"DiscordConnect", [&] { return ok(c.DiscordConnect(ctx_)); }, "POST",
       "/api/v1/discord/connect", base::Json::object()},
      {"DiscordStatus", [&] { return ok(c.DiscordStatus(ctx_)); }, "GET", "/api/v1/discord/status",
       std::nullopt},
      {"DiscordDisconnect", [&] { return ok(c.DiscordDisconnect(ctx_)); }, "POST",
       "/api/v1/discord/disconnect", base::Json::object()},
      {"DiscordGuilds", [&] { return ok(c.DiscordGuilds(ctx_)); }, "GET", "/api/v1/discord/guilds",
       std::nullopt},
      {"GetServerTunnel", [&] { return ok(c.GetServerTunnel(ctx_, 12, "server")); }, "GET",
       "/api/v1/tunnels?server_id=12&type=server", std::nullopt},
      {"GetServerTunnel bare", [&] { return ok(c.GetServerTunnel(ctx_, 0, "")); }, "GET",
       "/api/v1/tunnels", std::nullopt},
      {"CreateTunnel for a server",
       [&] { return ok(c.CreateTunnel(ctx_, 12, "tcp", 25565, "", "Server", "   ")); }, "POST",
       "/api/v1/tunnels/create",
       base::Json{{"local_port", 25565},
                  {"protocol", "tcp"},
                  {"region", "auto"},
                  {"country", uk},
                  {"server_id", 12}}},
      {"CreateTunnel for a service",
       [&] { return ok(c.CreateTunnel(ctx_, 0, "udp", 19132, " Voice ", " voice ", " eu ")); },
       "POST", "/api/v1/tunnels/create",
       base::Json{{"local_port", 19132},
                  {"protocol", "udp"},
                  {"region", "eu"},
                  {"country", uk},
                  {"name", "Voice"},
                  {"type", "voice"}}},
      {"ToggleTunnel", [&] { return ok(c.ToggleTunnel(ctx_, 12, "server")); }, "POST",
       "/api/v1/tunnels/toggle",
       base::Json{{"server_id", 12}, {"type", "server"}, {"device_id", dev}}},
      {"DeleteServerTunnel", [&] { return ok(c.DeleteServerTunnel(ctx_, 12, "server")); }, "DELETE",
       "/api/v1/tunnels", base::Json{{"server_id", 12}, {"type", "server"}}},
      {"GetServiceTunnels", [&] { return ok(c.GetServiceTunnels(ctx_)); }, "GET",
       "/api/v1/tunnels/services", std::nullopt},
      {"CreateServiceTunnel",
       [&] {
         return ok(c.CreateServiceTunnel(ctx_, "webpanel", "tcp", 8090, true, " Panel ", 12));
       },
       "POST", "/api/v1/tunnels/service/create",
       base::Json{{"type", "webpanel"},
                  {"protocol", "tcp"},
                  {"local_port", 8090},
                  {"country", uk},
                  {"device_id", dev},
                  {"ssl", true},
                  {"name", "Panel"},
                  {"server_id", 12}}},
      {"CreateServiceTunnel plain",
       [&] { return ok(c.CreateServiceTunnel(ctx_, "mysql", "tcp", 3306, false, "", 0)); }, "POST",
       "/api/v1/tunnels/service/create",
       base::Json{{"type", "mysql"},
                  {"protocol", "tcp"},
                  {"local_port", 3306},
                  {"country", uk},
                  {"device_id", dev}}},
      {"DeleteServiceTunnel", [&] { return ok(c.DeleteServiceTunnel(ctx_, "mysql")); }, "DELETE",
       "/api/v1/tunnels/service", base::Json{{"type", "mysql"}, {"device_id", dev}}},
      {"CheckGamePort", [&] { return c.CheckGamePort(ctx_, 12).first.OK(); }, "POST",
       "/api/v1/servers/reachability", base::Json{{"server_id", 12}}},
  };

  // This table checks what goes on the wire; the fake's own schedule, share and plugin records
  // are not those of these ids, so their answers are given here.
  for (const char* route :
       {"PUT /api/v1/schedules", "DELETE /api/v1/schedules", "POST /api/v1/servers/share",
        "PUT /api/v1/servers/share", "POST /api/v1/servers/unshare", "PUT /api/v1/plugins",
        "DELETE /api/v1/plugins"}) {
    api_.FailNext(route, 1, 200, R"({"success":true})");
  }
  api_.Http().ClearRequests();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(tc.call());
    auto req = Only();
    EXPECT_EQ(req.method, tc.method);
    EXPECT_EQ(req.target, tc.target);
    EXPECT_FALSE(req.Header("Authorization").empty());
    if (!tc.body) {
      EXPECT_EQ(req.body, "");
      EXPECT_EQ(req.Header("Content-Type"), "");
      continue;
    }
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    auto got = base::ParseJson(req.body);
    ASSERT_TRUE(got) << req.body;
    EXPECT_EQ(*got, *tc.body) << req.body;
  }
}

TEST_F(EndpointTest, ScheduleWithPlayerPolicyIsWrittenAgainAsTyped) {
  const std::string text = "@KV-POLICY:{\"skip_if_players\":true}\nsay Restarting";
  api_.FailNext("POST /api/v1/schedules", 1, 201, R"({"id":31,"message":"Created"})");
  api_.FailNext("PUT /api/v1/schedules", 1, 200, R"({"success":true})");
  auto [r, st] = client_->CreateSchedule(ctx_, {.server_id = 5,
                                                .name = "Restart",
                                                .action = "restart",
                                                .schedule_type = "daily",
                                                .command_text = text,
                                                .enabled = 1});
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE(r.OK());
  EXPECT_EQ(r.id.Int(), 31);
  auto reqs = api_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(*base::ParseJson(reqs[1].body), (base::Json{{"command_text", text}, {"id", 31}}));
}

TEST_F(EndpointTest, RefusedPolicyDeletesTheScheduleAndFailsTheCreation) {
  struct Case {
    std::string refusal;
    std::string want;
  };
  const Case cases[] = {
      {R"({"message":"Policy is invalid."})", "Policy is invalid."},
      {R"({"error":"Too many players.","message":"ignored"})", "Too many players."},
      {"{}", "The schedule was created, but its player policy could not be saved."},
  };
  for (const auto& tc : cases) {
    api_.Http().ClearRequests();
    api_.FailNext("POST /api/v1/schedules", 1, 200, R"({"id":31})");
    api_.FailNext("PUT /api/v1/schedules", 1, 422, tc.refusal);
    auto [r, st] = client_->CreateSchedule(ctx_, {.server_id = 5,
                                                  .name = "Restart",
                                                  .action = "stop",
                                                  .schedule_type = "daily",
                                                  .command_text = "@kv-policy:{}",
                                                  .enabled = 1});
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_FALSE(r.OK());
    EXPECT_EQ(r.status_code, 422);
    EXPECT_EQ(r.ErrText(), tc.want);
    auto reqs = api_.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].method, "DELETE");
    EXPECT_EQ(*base::ParseJson(reqs[2].body), (base::Json{{"id", 31}}));
  }
}

TEST_F(EndpointTest, CommandSchedulesAndPlainTextsAreOneRequest) {
  const std::pair<const char*, const char*> cases[] = {
      {"Command", "@kv-policy:{}\nsay hi"},  // a command keeps its text as the API stores it
      {"restart", "say @kv-policy: later"},  // no policy line at the start
  };
  for (const auto& [action, text] : cases) {
    api_.Http().ClearRequests();
    api_.FailNext("POST /api/v1/schedules", 1, 200, R"({"id":40})");
    auto r = client_->CreateSchedule(ctx_, {.server_id = 5,
                                            .name = "x",
                                            .action = action,
                                            .schedule_type = "interval",
                                            .command_text = text,
                                            .interval_minutes = 30,
                                            .enabled = 1});
    EXPECT_TRUE(ok(r));
    EXPECT_EQ(api_.Requests().size(), 1u) << action;
  }
}

TEST_F(EndpointTest, PolicyWriteWithoutAnAnswerKeepsTheCreatedSchedule) {
  api_.FailNext("POST /api/v1/schedules", 1, 201, R"({"id":31,"message":"Created"})");
  api_.FailNext("PUT /api/v1/schedules", 1, 200, R"({"success":true})");
  // The second write never gets an answer within the caller's time.
  api_.Http().Route("PUT /api/v1/schedules", [](net::Request&, net::ResponseWriter& w) {
    w.Ctx().WaitFor(std::chrono::seconds(10));
  });
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(500));
  auto [r, st] = client_->CreateSchedule(ctx, {.server_id = 5,
                                               .name = "Restart",
                                               .action = "restart",
                                               .schedule_type = "daily",
                                               .command_text = "@kv-policy:{}",
                                               .enabled = 1});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded)) << st.error().What();
  EXPECT_TRUE(r.OK());
  EXPECT_EQ(r.id.Int(), 31);
  EXPECT_EQ(r.message, "Created");
  EXPECT_EQ(api_.Count("DELETE /api/v1/schedules"), 0);

  // A creation without an answer has no reply at all.
  api_.Http().Route("POST /api/v1/schedules", [](net::Request&, net::ResponseWriter& w) {
    w.Ctx().WaitFor(std::chrono::seconds(10));
  });
  auto [ctx2, cancel2] = WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto [none, err] = client_->CreateSchedule(ctx2, {.server_id = 5, .action = "restart"});
  ASSERT_FALSE(err);
  EXPECT_FALSE(none.OK());
  EXPECT_EQ(none.status_code, 0);
}

TEST_F(EndpointTest, GamePortCheckKeepsItsStatusWhenTheBodyIsNoJson) {
  api_.FailNext("POST /api/v1/servers/reachability", 1, 200,
                R"({"address":"203.0.113.9","status":"open","reason":"answered","firewall":"",)"
                R"("protocol":"udp","port":19132})");
  auto [check, st] = client_->CheckGamePort(ctx_, 12);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE(check.OK());
  EXPECT_EQ(check.status, "open");
  EXPECT_EQ(check.port, 19132);
  EXPECT_EQ(check.address, "203.0.113.9");

  api_.FailNext("POST /api/v1/servers/reachability", 1, 404, "<html>Not Found</html>");
  auto [missing, err] = client_->CheckGamePort(ctx_, 12);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().What().starts_with("api: decode POST /api/v1/servers/reachability:"));
  EXPECT_EQ(missing.status_code, 404);
  EXPECT_FALSE(missing.OK());
}

TEST_F(EndpointTest, RefusalsReachTheCallerAsReplies) {
  api_.FailNext("DELETE /api/v1/webhooks", 1, 403, R"({"error":"Not your webhook."})");
  auto r = client_->DeleteWebhook(ctx_, 4);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->OK());
  EXPECT_EQ(r->status_code, 403);
  EXPECT_EQ(r->ErrText(), "Not your webhook.");
}

}  // namespace
}  // namespace kv::api
