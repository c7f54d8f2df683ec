#include "webpanel/detail/webhooks.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "webpanel/detail/notices.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

// The panel of PanelTest with its webhook addresses pointed at a receiver on 127.0.0.1.
class WebhookTest : public PanelTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    settings_.webhook_hosts = {"discord.com", "127.0.0.1"};
    settings_.allow_loopback_http = true;
    panel_ = std::make_unique<Service>(
        *host_, 0, Service::Options{.translator = translator_, .integrations = settings_});
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    ASSERT_TRUE(panel_->StartWithListener(std::move(*l)).has_value());
  }

  std::string HookURL(const std::string& token = "tok_EN-1") const {
    return receiver_.URL() + "/api/webhooks/42/" + token;
  }
  static std::string Save(base::Json body) { return base::DumpJson(body); }
  base::Json Stored() {
    base::Json out;
    api_.UpdateAccount(kOwner, [&](auto& a) { out = a.webhooks; });
    return out;
  }

  IntegrationSettings settings_;
  kv::testing::FakeHttpServer receiver_;
};

TEST_F(WebhookTest, AWebhookRoundTripsThroughTheAccountService) {
  Browser owner = Owner();
  base::Json config = {{"server.online", {{"title", "{server} up"}, {"color", "#22c55e"}}}};
  auto r =
      owner.Post("/api/server/11/webhooks", Save({{"name", "Ops"},
                                                  {"URL", HookURL()},
                                                  {"events", {"server.online", "server.crash"}},
                                                  {"eventConfig", config},
                                                  {"enabled", true}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true}}));

  auto list = owner.Get("/api/server/11/webhooks");
  ASSERT_EQ(list.status, 200) << list.body;
  auto hooks = list.Json()["webhooks"];
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]["name"], "Ops");
  EXPECT_EQ(hooks[0]["url"], HookURL());
  EXPECT_EQ(hooks[0]["events"], (base::Json{"server.online", "server.crash"}));
  EXPECT_EQ(hooks[0]["eventConfig"], config);
  EXPECT_EQ(hooks[0]["enabled"], true);
  EXPECT_EQ(Stored()[0]["server_id"], 11);
  std::int64_t id = hooks[0]["id"];

  // An update keeps the id and replaces every field; enabled false is stored as 0.
  r = owner.Post("/api/server/11/webhooks",
                 Save({{"id", id}, {"name", "Ops 2"}, {"url", HookURL("x")}, {"enabled", false}}));
  ASSERT_EQ(r.status, 200) << r.body;
  hooks = owner.Get("/api/server/11/webhooks").Json()["webhooks"];
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]["name"], "Ops 2");
  EXPECT_EQ(hooks[0]["events"], base::Json::array());
  EXPECT_EQ(hooks[0]["enabled"], false);

  r = owner.Post("/api/server/11/webhooks/" + std::to_string(id) + "/delete");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(owner.Get("/api/server/11/webhooks").Json()["webhooks"], base::Json::array());
}

TEST_F(WebhookTest, ANewWebhookSavedDisabledStaysDisabled) {
  Browser owner = Owner();
  auto r = owner.Post("/api/server/11/webhooks",
                      Save({{"name", "Quiet"}, {"url", HookURL()}, {"enabled", false}}));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_EQ(Stored()[0]["enabled"], 0);

  // When switching it off fails, the new webhook does not stay behind enabled.
  api_.FailNext("PUT /api/v1/webhooks", 1, 500, R"({"error":"down"})");
  r = owner.Post("/api/server/11/webhooks",
                 Save({{"name", "Quiet 2"}, {"url", HookURL()}, {"enabled", false}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "Create failed.");
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(WebhookTest, StoredFormsAreListedAsThePageExpects) {
  api_.UpdateAccount(kOwner, [](auto& a) {
    a.webhooks = base::Json::array({{{"id", 7},
                                     {"user_id", kOwnerID},
                                     {"name", "a"},
                                     {"url", "u"},
                                     {"events", " server.online ,, server.crash "},
                                     {"enabled", 2},
                                     {"server_id", 11}},
                                    {{"id", 8},
                                     {"user_id", kOwnerID},
                                     {"name", "b"},
                                     {"url", "u"},
                                     {"events", ""},
                                     {"event_config", "{not json"},
                                     {"enabled", 1},
                                     {"server_id", 11}}});
  });
  auto hooks = Owner().Get("/api/server/11/webhooks").Json()["webhooks"];
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0]["events"], (base::Json{"server.online", "server.crash"}));
  EXPECT_EQ(hooks[0]["enabled"], false);
  EXPECT_EQ(hooks[0]["eventConfig"], base::Json::object());
  EXPECT_EQ(hooks[1]["eventConfig"], base::Json::object());
  EXPECT_EQ(hooks[1]["enabled"], true);
}

TEST_F(WebhookTest, RefusalsOfTheRoutes) {
  Browser owner = Owner();
  Browser fr = Friend();
  // Another server's webhook, reachable only by its id.
  api_.UpdateAccount(kOwner, [&](auto& a) {
    a.webhooks = base::Json::array({{{"id", 5},
                                     {"user_id", kOwnerID},
                                     {"name", "other"},
                                     {"url", HookURL()},
                                     {"events", ""},
                                     {"enabled", 1},
                                     {"server_id", 12}}});
  });
  struct Case {
    Browser* b;
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {&fr, "GET", "/api/server/11/webhooks", "", 403, "Owner only."},
      {&fr, "POST", "/api/server/11/webhooks", Save({{"name", "x"}, {"url", HookURL()}}), 403,
       "Owner only."},
      {&owner, "POST", "/api/server/11/webhooks", Save({{"name", "  "}, {"url", HookURL()}}), 400,
       "Name and URL are required."},
      {&owner, "POST", "/api/server/11/webhooks", "not json", 400, "Name and URL are required."},
      {&owner, "POST", "/api/server/11/webhooks/5/delete", "", 404,
       "Webhook not found for this server."},
      {&owner, "POST", "/api/server/11/webhooks/abc/delete", "", 404,
       "Webhook not found for this server."},
      {&owner, "POST", "/api/server/11/webhooks",
       Save({{"id", 5}, {"name", "x"}, {"url", HookURL()}}), 404,
       "Webhook not found for this server."},
      {&owner, "POST", "/api/server/11/webhooks/5/test", "", 404,
       "Webhook not found for this server."},
      {&owner, "POST", "/api/server/11/webhooks/0/test", "", 400, "Bad webhook id."},
  };
  for (const auto& c : cases) {
    auto r = c.b->Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.Error(), c.error) << c.path;
  }
  // Nothing of the other server was changed or removed.
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_EQ(Stored()[0]["name"], "other");
  EXPECT_EQ(api_.Count("DELETE /api/v1/webhooks"), 0);
  EXPECT_EQ(api_.Count("PUT /api/v1/webhooks"), 0);

  api_.FailNext("GET /api/v1/webhooks", 1, 500, R"({"error":"down"})");
  auto r = owner.Get("/api/server/11/webhooks");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "Could not load webhooks. Please retry.");
}

TEST_F(WebhookTest, OnlyDiscordWebhookAddressesAreSaved) {
  Browser owner = Owner();
  for (std::string url :
       {"http://discord.com/api/webhooks/1/t", "https://evil.example/api/webhooks/1/t",
        "https://discord.com.evil.example/api/webhooks/1/t",
        "https://user@discord.com/api/webhooks/1/t", "https://discord.com:8443/api/webhooks/1/t",
        "https://discord.com/api/users/1", "https://discord.com/api/webhooks/1/t#x",
        "http://127.0.0.2:80/api/webhooks/1/t", "javascript:alert(1)"}) {
    auto r = owner.Post("/api/server/11/webhooks", Save({{"name", "n"}, {"url", url}}));
    EXPECT_EQ(r.status, 400) << url;
    EXPECT_EQ(r.Error(), "Enter a Discord webhook address (https://discord.com/api/webhooks/...).")
        << url;
  }
  EXPECT_EQ(api_.Count("POST /api/v1/webhooks"), 0);
}

TEST(WebhookTestMessage, IsOneContainerOfThreeTexts) {
  EXPECT_EQ(detail::webhookTestMessage("https://kestrova.com", 1700000000),
            R"({"allowed_mentions":{"parse":[]},"components":[{"accent_color":4906624,)"
            R"("components":[{"content":"### Test Webhook","type":10},)"
            R"({"content":"This is a test message from Kestrova.","type":10},)"
            "{\"content\":\"-# Powered by Kestrova \xc2\xb7 https://kestrova.com \xc2\xb7 "
            "<t:1700000000:f>\","
            R"("type":10}],"type":17}],"flags":32768})");
}

TEST_F(WebhookTest, TheTestMessageReachesTheWebhookAndItsAnswerCounts) {
  Browser owner = Owner();
  api_.UpdateAccount(kOwner, [&](auto& a) {
    a.webhooks = base::Json::array({{{"id", 3},
                                     {"user_id", kOwnerID},
                                     {"name", "a"},
                                     {"url", HookURL() + "?wait=true&x=1"},
                                     {"events", ""},
                                     {"enabled", 0},
                                     {"server_id", 11}},
                                    {{"id", 4},
                                     {"user_id", 0},
                                     {"name", "any server"},
                                     {"url", HookURL("deny")},
                                     {"events", ""},
                                     {"enabled", 1}},
                                    {{"id", 6},
                                     {"user_id", kFriendID},
                                     {"name", "someone else's"},
                                     {"url", HookURL()},
                                     {"events", ""},
                                     {"enabled", 1},
                                     {"server_id", 11}}});
  });
  receiver_.Route("POST /api/webhooks/42/tok_EN-1", kv::testing::FakeResponse{204, "", {}});
  receiver_.Route("POST /api/webhooks/42/deny", kv::testing::FakeResponse{404, "{}", {}});

  auto r = owner.Post("/api/server/11/webhooks/3/test");
  ASSERT_EQ(r.status, 200) << r.body;
  auto sent = receiver_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].raw_query, "wait=true&with_components=true");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  auto msg = base::ParseJson(sent[0].body).value_or(base::Json());
  EXPECT_EQ(msg["flags"], 32768);
  EXPECT_EQ(msg["allowed_mentions"], (base::Json{{"parse", base::Json::array()}}));
  EXPECT_EQ(msg["components"][0]["components"][1]["content"],
            "This is a test message from Kestrova.");

  r = owner.Post("/api/server/12/webhooks/4/test");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "Discord rejected the webhook test: the webhook no longer exists in Discord.");
  r = owner.Post("/api/server/11/webhooks/6/test");
  EXPECT_EQ(r.status, 404);

  receiver_.Route("POST /api/webhooks/42/tok_EN-1",
                  kv::testing::FakeResponse{301, "", {{"Location", "/x"}}});
  r = owner.Post("/api/server/11/webhooks/3/test");
  EXPECT_EQ(r.Error(), "Discord rejected the webhook test (HTTP 301).");
}

TEST_F(WebhookTest, NoticesReachTheConsoleOfAServerWithoutARuntimeRecord) {
  ASSERT_TRUE(host_->RefreshCatalogueContext(Context::Background()).has_value());
  ASSERT_FALSE(host_->HasSession(11));
  detail::emitServerSystem(*host_, 11, "Reinstall complete.");
  ASSERT_TRUE(host_->HasSession(11));
  auto lines = manager_->Get(11)->Tail(10);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[kestrova] Reinstall complete.");
  detail::emitServerSystem(*host_, 4242, "nobody");  // unknown: nothing happens
  EXPECT_FALSE(host_->HasSession(4242));
}

}  // namespace
}  // namespace kv::webpanel::testing
