/*
 * Posts actions to a running panel's general-settings endpoint and checks the replies, with a
 * scripted account API playing the integration services. A farwire connect answers at once with a
 * page address and leaves a poller running in the panel. Tests then change what the fake service
 * says and wait for the farwire_account row of the settings reply to follow, since polling runs
 * alongside them. The outcome of a link shows in that row and in the stored token. Poll interval
 * and timeout come from settings_, which has to be final before Start() builds the service.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "session/secrets.h"
#include "session/store.h"
#include "webpanel/detail/general_settings.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

// The panel of PanelTest with a quick link poller.
class GeneralActionTest : public PanelTest {
 protected:
  // Prepares the host and the timings but starts no panel, so a test can still change settings_
  // before it calls Start(). The 20s timeout is 500 polls of 40ms, which keeps expiry out of tests
  // that are not about it.
  void SetUp() override {
    HostTest::SetUp();
    settings_.link_poll = 40ms;
    settings_.link_timeout = 20s;
  }
  void Start() {
    panel_ = std::make_unique<Service>(
        *host_, 0, Service::Options{.translator = translator_, .integrations = settings_});
    // Port 0 lets the system pick a free port, so test runs side by side do not collide.
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    ASSERT_TRUE(panel_->StartWithListener(std::move(*l)).has_value());
  }

  static std::string Action(const std::string& name) {
    return base::DumpJson(base::Json{{"action", name}});
  }
  // The farwire_account row of the settings reply.
  static base::Json LinkRow(Browser& b) {
    auto reply = b.Get("/api/general-settings").Json();
    for (const auto& section : reply["sections"]) {
      for (const auto& row : section["settings"]) {
        if (row["key"] == "farwire_account") return row;
      }
    }
    // Without such a row the result is a null value, for which contains() is false; LinkStatus
    // relies on that.
    return {};
  }
  // "(none)" is this helper's own marker: it covers both a missing row and a row without
  // link_status.
  static std::string LinkStatus(Browser& b) {
    auto row = LinkRow(b);
    return row.contains("link_status") ? row["link_status"].get<std::string>() : "(none)";
  }
  // Replaces the whole link state the fake service reports for the owner; a running poller picks
  // it up on its next request.
  void SetLink(base::Json link) {
    api_.UpdateAccount(kOwner, [&](auto& a) { a.farwire_link = link; });
  }

  IntegrationSettings settings_;
};

TEST_F(GeneralActionTest, RefusedRequests) {
  Start();
  Browser owner = Owner();
  Browser fr = Friend();
  Browser nobody = NewBrowser();
  // The first two cases send a well-formed body, so only the session and the ownership can be
  // refused there. The rest come from the owner: a body of the wrong shape is "Invalid action.",
  // while a well-formed but unknown name is "Unsupported action.". An extra key, a repeated key
  // and text after the object all count as wrong shape. The 1100-letter name makes a body of 1113
  // bytes and gets the invalid answer, not the unsupported one that format_disk gets.
  struct Case {
    Browser* b;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {&nobody, Action("integration_status"), 401, "Not authenticated."},
      {&fr, Action("integration_status"), 403, "Owner only."},
      {&owner, Action(""), 400, "Invalid action."},
      {&owner, R"({"action":"integration_status","x":1})", 400, "Invalid action."},
      {&owner, R"({"x":1,"action":"integration_status"})", 400, "Invalid action."},
      {&owner, R"({"action":"integration_status","action":"discord_connect"})", 400,
       "Invalid action."},
      {&owner, R"({"action":"integration_status"} {})", 400, "Invalid action."},
      {&owner, R"({"action":"integration_status"}x)", 400, "Invalid action."},
      {&owner, R"(["integration_status"])", 400, "Invalid action."},
      {&owner, R"({"action":7})", 400, "Invalid action."},
      {&owner, "", 400, "Invalid action."},
      {&owner, R"({"action":")" + std::string(1100, 'a') + R"("})", 400, "Invalid action."},
      {&owner, Action("format_disk"), 400, "Unsupported action."},
  };
  for (const auto& c : cases) {
    auto r = c.b->Post("/api/general-settings/action", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80) << ": " << r.body;
    EXPECT_EQ(r.Error(), c.error) << c.body.substr(0, 80);
  }
  // Blanks after the object are allowed.
  auto r = owner.Post("/api/general-settings/action", Action("integration_status") + " \n");
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(GeneralActionTest, StatusAndTheDiscordLink) {
  Start();
  Browser owner = Owner();
  // The names differ between the two sides: the service's discord_username must come out as
  // username in the panel's reply.
  api_.UpdateAccount(kOwner, [](auto& a) {
    a.discord_status = {{"connected", true}, {"discord_username", "dj"}};
    a.farwire_status = {{"connected", false}};
  });
  auto r = owner.Post("/api/general-settings/action", Action("integration_status"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true},
                                  {"discord", {{"connected", true}, {"username", "dj"}}},
                                  {"farwire", {{"connected", false}}}}));
  // Only the farwire half fails, yet the whole status is refused; the Discord half is not returned
  // alone.
  api_.FailNext("GET /api/v1/farwire/status", 1, 500, "{}");
  r = owner.Post("/api/general-settings/action", Action("integration_status"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "Integration status unavailable.");

  // The link must be https, with a host that matches in full whatever its case, no user part and
  // no port but 443. So discord.com.evil.example fails although it begins with an accepted name,
  // and port 8443 fails on the right host.
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://discord.com/oauth2/authorize?client_id=1&state=x", true},
      {"https://DiscordApp.com:443/oauth2/authorize", true},
      {"http://discord.com/oauth2/authorize", false},
      {"https://discord.com.evil.example/oauth2", false},
      {"https://evil.example/oauth2", false},
      {"https://me@discord.com/oauth2", false},
      {"https://discord.com:8443/oauth2", false},
      {"", false},
  };
  for (const auto& c : cases) {
    api_.UpdateAccount(kOwner, [&](auto& a) { a.discord_connect_url = c.url; });
    r = owner.Post("/api/general-settings/action", Action("discord_connect"));
    EXPECT_EQ(r.status, c.ok ? 200 : 502) << c.url << ": " << r.body;
    if (c.ok) {
      // The panel may hand the address back with its host in lower case, so the comparison ignores
      // case.
      EXPECT_TRUE(base::EqualFold(r.Json()["href"].get<std::string>(), c.url) ||
                  r.Json()["href"] == "https://discordapp.com:443/oauth2/authorize")
          << r.body;
    } else {
      EXPECT_EQ(r.Error(), "Discord connection is unavailable.");
    }
  }

  r = owner.Post("/api/general-settings/action", Action("discord_disconnect"));
  ASSERT_EQ(r.status, 200) << r.body;
  // UpdateAccount serves here to look inside the fake account: the disconnect must have reached
  // the service, not just been answered by the panel.
  api_.UpdateAccount(kOwner, [](auto& a) { EXPECT_EQ(a.discord_status["connected"], false); });
  api_.FailNext("POST /api/v1/discord/disconnect", 1, 500, "{}");
  r = owner.Post("/api/general-settings/action", Action("discord_disconnect"));
  EXPECT_EQ(r.Error(), "Could not disconnect Discord.");
}

TEST_F(GeneralActionTest, ALinkPollsUntilConnectedAndStoresTheToken) {
  Start();
  Browser owner = Owner();
  Browser fr = Friend();
  auto r = owner.Post("/api/general-settings/action", Action("farwire_connect"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(),
            (base::Json{{"ok", true}, {"href", "https://farwire.net/connect?state=st-1"}}));
  EXPECT_EQ(LinkStatus(owner), "pending");
  // The link belongs to the owner's view; another signed-in account gets no link status at all.
  EXPECT_EQ(LinkStatus(fr), "(none)");
  // Passing troubles of the service do not end the link.
  api_.FailNext("GET /api/v1/farwire/connect/status", 2, 500, "{}");
  api_.FailNext("GET /api/v1/farwire/connect/status", 2, 429, "{}");
  // At most four of these requests can hit a scripted failure (two 500s, two 429s), so a count of
  // six means that at least two got an ordinary answer.
  ASSERT_TRUE(WaitUntil([&] { return api_.Count("GET /api/v1/farwire/connect/status") >= 6; }));
  EXPECT_EQ(LinkStatus(owner), "pending");

  SetLink({{"connected", true}, {"status", "connected"}, {"service_token", "svc-123"}});
  ASSERT_TRUE(WaitUntil([&] { return LinkStatus(owner) == "connected"; }));
  EXPECT_EQ(LinkRow(owner)["link_error"], "");
  // Read without a further wait: the token has to be in the store by the time the row says
  // connected.
  EXPECT_EQ(session::LoadFarwireToken(*store_), "svc-123");
}

TEST_F(GeneralActionTest, LinkEndings) {
  // Each script runs before the connect, so the new poller meets its ending from the start. A 403
  // ends the link at once, unlike the 500 and 429 that polling rides out. An error text given by
  // the service is shown as it stands; an expiry without one gets the panel's own text.
  struct Case {
    std::string name;
    std::function<void(kv::testing::FakeAccountAPI&)> script;
    std::string status, error;
  } cases[] = {
      {"refused",
       [](auto& api) { api.FailNext("GET /api/v1/farwire/connect/status", 1, 403, "{}"); },
       "failed", "Could not connect to farwire. Please try again."},
      {"failed by the service",
       [](auto& api) {
         api.UpdateAccount(kOwner, [](auto& a) {
           a.farwire_link = {{"status", "failed"}, {"error", "Account already linked."}};
         });
       },
       "failed", "Account already linked."},
      {"expired by the service",
       [](auto& api) {
         api.UpdateAccount(kOwner, [](auto& a) { a.farwire_link = {{"status", "expired"}}; });
       },
       "expired", "Connect link expired. Try again."},
  };
  Start();
  Browser owner = Owner();
  for (const auto& c : cases) {
    // Clears the ending left by the previous case, which the next poller would otherwise read as
    // its own.
    SetLink({{"connected", false}, {"status", "pending"}});
    c.script(api_);
    auto r = owner.Post("/api/general-settings/action", Action("farwire_connect"));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(WaitUntil([&] { return LinkStatus(owner) == c.status; })) << c.name;
    EXPECT_EQ(LinkRow(owner)["link_error"], c.error) << c.name;
  }
}

TEST_F(GeneralActionTest, NobodyCompletesTheLinkBeforeItRunsOut) {
  // The service is never told to end the link here, so the expiry has to come from the panel's own
  // limit, after roughly seven polls of 40ms.
  settings_.link_timeout = 300ms;
  Start();
  Browser owner = Owner();
  ASSERT_EQ(owner.Post("/api/general-settings/action", Action("farwire_connect")).status, 200);
  ASSERT_TRUE(WaitUntil([&] { return LinkStatus(owner) == "expired"; }));
  EXPECT_EQ(LinkRow(owner)["link_error"], "Connect link expired. Try again.");
}

TEST_F(GeneralActionTest, ASecondLinkReplacesTheFirst) {
  Start();
  Browser owner = Owner();
  ASSERT_EQ(owner.Post("/api/general-settings/action", Action("farwire_connect")).status, 200);
  // The next connect is given another state, which is what tells the two pollers' requests apart.
  // Its page is on the www host, which is accepted too.
  api_.UpdateAccount(kOwner, [](auto& a) {
    a.farwire_connect["state"] = "st-2";
    a.farwire_connect["connect_url"] = "https://www.farwire.net/connect?state=st-2";
  });
  auto r = owner.Post("/api/general-settings/action", Action("farwire_connect"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The first poller stops: from now on only the second state is asked for (the service
  // would fail the first with 404, which would end the shown link as failed).
  auto asked = [&](const std::string& state) {
    int n = 0;
    for (const auto& req : api_.Requests()) {
      if (req.path == "/api/v1/farwire/connect/status" && req.Query("state") == state) ++n;
    }
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return asked("st-2") >= 2; }));
  // Sampled only after the second state has been asked for twice, which gives a first-link request
  // already under way time to land. From here the st-1 count must stay flat while st-2 climbs to
  // six.
  int first = asked("st-1");
  ASSERT_TRUE(WaitUntil([&] { return asked("st-2") >= 6; }));
  EXPECT_EQ(asked("st-1"), first);
  EXPECT_EQ(LinkStatus(owner), "pending");
  // No service_token this time: the link still counts as connected without one.
  SetLink({{"connected", true}, {"status", "connected"}});
  ASSERT_TRUE(WaitUntil([&] { return LinkStatus(owner) == "connected"; }));
}

TEST_F(GeneralActionTest, AnotherAccountSigningInEndsThePollQuietly) {
  Start();
  Browser owner = Owner();
  ASSERT_EQ(owner.Post("/api/general-settings/action", Action("farwire_connect")).status, 200);
  signed_in_ = {.email = kFriend, .token = api_.IssueToken(kFriend), .device_id = kThisDevice};
  // The new session has to be in the store before the client is told to reload it from there.
  ASSERT_TRUE(store_->Save(signed_in_));
  ASSERT_TRUE(client_->ReloadSession());
  // The old owner's link completes only after the switch, so a poller that lived on would store
  // svc-x under the wrong account.
  SetLink({{"connected", true}, {"status", "connected"}, {"service_token", "svc-x"}});
  std::this_thread::sleep_for(200ms);  // a poll under way when the account changed ends
  int before = api_.Count("GET /api/v1/farwire/connect/status");
  // Success here is the wait running out: 300ms spans about seven poll intervals, and not one new
  // request may arrive.
  EXPECT_FALSE(
      WaitUntil([&] { return api_.Count("GET /api/v1/farwire/connect/status") > before; }, 300ms));
  EXPECT_EQ(session::LoadFarwireToken(*store_), "");
  // The new owner sees no link; the old one is no longer the owner.
  Browser now = Friend();
  EXPECT_EQ(LinkStatus(now), "(none)");
}

TEST_F(GeneralActionTest, UnlinkClearsTheTokenAndTheLink) {
  Start();
  Browser owner = Owner();
  ASSERT_EQ(owner.Post("/api/general-settings/action", Action("farwire_connect")).status, 200);
  SetLink({{"connected", true}, {"status", "connected"}, {"service_token", "svc-9"}});
  ASSERT_TRUE(WaitUntil([&] { return LinkStatus(owner) == "connected"; }));
  // Set to connected first, so that the false found at the end can only come from the disconnect.
  api_.UpdateAccount(kOwner, [](auto& a) { a.farwire_status = {{"connected", true}}; });

  api_.FailNext("POST /api/v1/farwire/disconnect", 1, 500, "{}");
  auto r = owner.Post("/api/general-settings/action", Action("farwire_disconnect"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Error(), "Integration unavailable.");
  // A disconnect the service failed must keep the token; it is cleared, along with the shown link,
  // once the service has accepted.
  EXPECT_EQ(session::LoadFarwireToken(*store_), "svc-9");

  r = owner.Post("/api/general-settings/action", Action("farwire_disconnect"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(session::LoadFarwireToken(*store_), "");
  EXPECT_EQ(LinkStatus(owner), "(none)");
  api_.UpdateAccount(kOwner, [](auto& a) { EXPECT_EQ(a.farwire_status["connected"], false); });
}

TEST_F(GeneralActionTest, ALinkPageOutsideTheServiceIsRefused) {
  Start();
  Browser owner = Owner();
  // One address for each rule: plain http, a longer host that begins with the right name, a user
  // part, and a port other than 443.
  for (std::string url : {"http://farwire.net/connect", "https://farwire.net.evil.example/c",
                          "https://a@farwire.net/c", "https://farwire.net:444/c"}) {
    api_.UpdateAccount(kOwner, [&](auto& a) { a.farwire_connect["connect_url"] = url; });
    auto r = owner.Post("/api/general-settings/action", Action("farwire_connect"));
    EXPECT_EQ(r.status, 502) << url;
    EXPECT_EQ(r.Error(), "Integration unavailable.") << url;
  }
  // The refused connects leave no pending link behind, so the settings show nothing to wait for.
  EXPECT_EQ(LinkStatus(owner), "(none)");
}

}  // namespace
}  // namespace kv::webpanel::testing
