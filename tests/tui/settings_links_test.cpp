// The settings screen's account links: the Farwire link with its QR code and polling, the
// Discord link through the browser, and unlinking both.
#include "settings_fixture.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::contains;
using testing::fire;
using testing::Flatten;
using testing::hasTimer;
using testing::kEmail;
using testing::PanelPortTest;
using testing::Plain;
using testing::runAll;
using testing::SettingsTest;
using testing::Yield;
using testing::yielded;

// --- Farwire link ---

TEST_F(SettingsTest, FarwireLinkShowsAQRCodeAndPollsUntilConnected) {
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  Cmd start = Enter(*s, 2);
  EXPECT_EQ(s->Busy(), "connecting farwire");
  auto connect = yielded<GlobalSettingsConnectMsg>(start);
  ASSERT_TRUE(connect);
  Cmd poll = s->Update(*connect);
  EXPECT_EQ(s->Busy(), "");
  EXPECT_FALSE(s->QR().empty());
  EXPECT_EQ(s->ConnectState(), "st-1");
  EXPECT_EQ(s->Status(), "Scan the QR code with your phone. Login is detected automatically.");
  std::string view = Plain(s->View());
  EXPECT_TRUE(contains(view, "scan qr code with your phone"));
  EXPECT_TRUE(contains(view, "▀▀▀▀"));
  EXPECT_TRUE(contains(view, "Esc back"));
  EXPECT_FALSE(contains(view, "refresh"));

  // Still pending: the next poll follows.
  auto due = fire(poll);
  ASSERT_TRUE(due.Is<SettingsPollDueMsg>());
  auto pending = yielded<GlobalSettingsFarwireStatusMsg>(s->Update(due));
  ASSERT_TRUE(pending);
  EXPECT_TRUE(hasTimer(s->Update(*pending)));

  // The user approves the link.
  api_.UpdateAccount(kEmail, [](kv::testing::FakeAccount& a) {
    a.farwire_link = {{"connected", true}, {"service_token", "fw-secret-token-1"}};
  });
  auto done = yielded<GlobalSettingsFarwireStatusMsg>(s->Update(due));
  ASSERT_TRUE(done);
  Cmd out = s->Update(*done);
  EXPECT_EQ(s->QR(), "");
  EXPECT_EQ(s->ConnectState(), "");
  auto sw = yielded<SceneSwitchMsg>(out);
  ASSERT_TRUE(sw);
  auto list = std::dynamic_pointer_cast<ServersScene>(sw->next);
  ASSERT_NE(list, nullptr);
  // The list says so once it has loaded.
  EXPECT_EQ(list->Flash(), "farwire connected.");
  runAll(out);
  EXPECT_EQ(session::LoadFarwireToken(*svc_->client->Store()), "fw-secret-token-1");
  // Kept as a protected secret: no file holds it in the clear.
  for (const auto& e : std::filesystem::recursive_directory_iterator(config_.Root())) {
    if (!e.is_regular_file()) continue;
    EXPECT_FALSE(contains(kv::testing::ReadAll(e.path().string()), "fw-secret-token-1"))
        << e.path();
  }
}

// A token that cannot be stored would leave the link gone at the next start: the list says so.
TEST_F(SettingsTest, AFarwireTokenThatCannotBeStoredIsSaid) {
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  // The preferences file is a folder now: the store cannot replace it.
  const std::string prefs = config_.ConfigDir() + "/prefs.json";
  std::filesystem::remove(prefs);
  std::filesystem::create_directories(prefs + "/held");
  api::FarwireConnectStatusResp r;
  r.success = true;
  r.connected = true;
  r.service_token = "fw-secret-token-2";
  Cmd out = s->Update(GlobalSettingsFarwireStatusMsg{.resp = r});
  auto sw = yielded<SceneSwitchMsg>(out);
  ASSERT_TRUE(sw);
  auto list = std::dynamic_pointer_cast<ServersScene>(sw->next);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->Flash().starts_with(
      "Farwire is connected, but its token could not be saved: "))
      << list->Flash();
  EXPECT_EQ(session::LoadFarwireToken(*svc_->client->Store()), "");
}

TEST_F(SettingsTest, TheLinksQRCodeFitsTheWindowOrSaysHowTallItMustBe) {
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  (void)s->Update(*yielded<GlobalSettingsConnectMsg>(Enter(*s, 2)));
  const int code = Height(s->QR());
  ASSERT_GT(code, 10);
  const struct {
    int width, height;
    bool whole;        // every line of the code on screen
    const char* text;  // and this with it
  } cases[] = {
      {100, 40, true, "scan qr code with your phone"},
      {80, 24, true, "connect with ✱ farwire"},  // the bare code under its title
      {80, 16, false, "https://farwire.net/connect?state=st-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "×" << c.height);
    (void)s->Update(WindowSizeMsg{.width = c.width, .height = c.height});
    const std::string view = Plain(s->View());
    const auto lines = Lines(view);
    EXPECT_EQ(lines.size(), static_cast<size_t>(c.height));
    int drawn = 0;
    for (const auto& l : lines) drawn += l.find("▀") != std::string::npos ? 1 : 0;
    EXPECT_EQ(drawn, c.whole ? code : 0) << view;
    EXPECT_NE(view.find(c.text), std::string::npos) << view;
  }
}

TEST_F(SettingsTest, FarwirePollAnswers) {
  struct Case {
    std::string name;
    int status;  // of the reply
    Json body;
    bool polls_on;
    std::string status_text;  // "" when the status line stays
  };
  const Case cases[] = {
      {"pending", 200, {{"status", "pending"}}, true, ""},
      {"rate limited", 429, {{"error", "slow down"}}, true, ""},
      {"unavailable", 503, {{"error", "down"}}, true, ""},
      {"unknown link",
       404,
       {{"error", "Unknown connection state."}},
       false,
       "Unknown connection state."},
      {"failed", 200, {{"status", "failed"}, {"message", "Link refused."}}, false, "Link refused."},
      {"expired", 200, {{"status", "expired"}}, false, "Connect link expired. Try again."},
      {"connected without token", 200, {{"connected", true}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Scene();
    ASSERT_FALSE(Load(*s));
    ASSERT_TRUE(hasTimer(s->Update(*yielded<GlobalSettingsConnectMsg>(Enter(*s, 2)))));
    const std::string before = s->Status();
    api_.FailNext("GET /api/v1/farwire/connect/status", 1, c.status, base::DumpJson(c.body));
    auto answer =
        yielded<GlobalSettingsFarwireStatusMsg>(s->Update(SettingsPollDueMsg{.state = "st-1"}));
    ASSERT_TRUE(answer);
    Cmd next = s->Update(*answer);
    EXPECT_EQ(hasTimer(next), c.polls_on);
    EXPECT_EQ(s->QR().empty(), !c.polls_on);
    if (c.name == "connected without token") {
      EXPECT_TRUE(yielded<SceneSwitchMsg>(next));
      EXPECT_EQ(session::LoadFarwireToken(*svc_->client->Store()), "");
    } else if (c.status_text.empty()) {
      EXPECT_EQ(s->Status(), before);
    } else {
      EXPECT_EQ(s->Status(), c.status_text);
      EXPECT_TRUE(s->StatusErr());
    }
  }
}

TEST_F(SettingsTest, FarwireAnswerForAnotherLinkIsIgnored) {
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  (void)s->Update(*yielded<GlobalSettingsConnectMsg>(Enter(*s, 2)));
  api::FarwireConnectStatusResp gone;
  gone.status = "failed";
  gone.error = "old link";
  EXPECT_FALSE(s->Update(GlobalSettingsFarwireStatusMsg{.resp = gone, .state = "st-0"}));
  EXPECT_EQ(s->ConnectState(), "st-1");
  // A poll due for a link that is no longer pending asks nothing.
  EXPECT_FALSE(s->Update(SettingsPollDueMsg{.state = "st-0"}));
}

TEST_F(SettingsTest, FarwireLinkGivesUpAfterTenMinutes) {
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  (void)s->Update(*yielded<GlobalSettingsConnectMsg>(Enter(*s, 2)));
  api::FarwireConnectStatusResp pending;
  pending.success = true;
  pending.status = "pending";
  clock_->Advance(9min);
  EXPECT_TRUE(
      hasTimer(s->Update(GlobalSettingsFarwireStatusMsg{.resp = pending, .state = "st-1"})));
  clock_->Advance(1min);
  EXPECT_FALSE(s->Update(GlobalSettingsFarwireStatusMsg{.resp = pending, .state = "st-1"}));
  EXPECT_EQ(s->QR(), "");
  EXPECT_EQ(s->Status(), "Connect link expired. Try again.");
  EXPECT_TRUE(s->StatusErr());
}

TEST_F(SettingsTest, FarwireLinkStartFailures) {
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  // No link page: the reply's error.
  api_.UpdateAccount(kEmail, [](kv::testing::FakeAccount& a) {
    a.farwire_connect = {{"error", "Farwire is not configured."}};
  });
  EXPECT_FALSE(s->Update(*yielded<GlobalSettingsConnectMsg>(Enter(*s, 2))));
  EXPECT_EQ(s->Status(), "Farwire is not configured.");
  EXPECT_TRUE(s->StatusErr());
  EXPECT_EQ(s->QR(), "");
  // No state: the code shows, nothing polls.
  api_.UpdateAccount(kEmail, [](kv::testing::FakeAccount& a) {
    a.farwire_connect = {{"connect_url", "https://farwire.net/connect"}};
  });
  EXPECT_FALSE(s->Update(*yielded<GlobalSettingsConnectMsg>(Enter(*s, 2))));
  EXPECT_FALSE(s->QR().empty());
  // A reload keeps a pending link and resumes its polling.
  api_.UpdateAccount(kEmail, [](kv::testing::FakeAccount& a) {
    a.farwire_connect = {{"connect_url", "https://farwire.net/connect?s=2"}, {"state", "st-2"}};
  });
  (void)s->Update(*yielded<GlobalSettingsConnectMsg>(Enter(*s, 2)));
  EXPECT_TRUE(hasTimer(Apply(*s, Key(*s, "r"))));
  EXPECT_EQ(s->ConnectState(), "st-2");
  // A load that finds the account linked drops it.
  SetFarwire(true);
  EXPECT_FALSE(Apply(*s, Key(*s, "r")));
  EXPECT_EQ(s->QR(), "");
}

TEST_F(SettingsTest, FarwireUnlinkDeletesThisPCsTunnelsFirst) {
  SetFarwire(true, "fw@example.com");
  SetTunnels(Json::array({
      {{"id", 1}, {"type", "webpanel"}, {"device_id", ""}, {"status", "active"}},
      {{"id", 2}, {"type", "mysql_server"}, {"device_id", "other-pc"}, {"status", "active"}},
  }));
  fakes_.prefs->Put("farwire_service_token", "old");
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  Cmd unlink = Enter(*s, 2);
  EXPECT_EQ(s->Busy(), "disconnecting farwire");
  auto done = yielded<GlobalSettingsMutationMsg>(unlink);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->label, "farwire disconnect");
  std::vector<std::string> deleted;
  for (const auto& r : api_.Requests()) {
    if (r.method == "DELETE" && r.path == "/api/v1/tunnels/service") {
      deleted.push_back(base::ParseJson(r.body).value_or(Json::object()).value("type", ""));
    }
  }
  EXPECT_EQ(deleted, std::vector<std::string>({"webpanel"}));
  Cmd after = s->Update(*done);
  EXPECT_EQ(s->Status(), "Farwire disconnected. Tunnels stopped.");
  EXPECT_TRUE(s->Loading());
  runAll(after);
  EXPECT_EQ(fakes_.prefs->Values()["farwire_service_token"], "");
}

// --- Discord link ---

TEST_F(SettingsTest, DiscordLinkOpensTheBrowserAndPolls) {
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  Cmd start = Enter(*s, 3);
  EXPECT_EQ(s->Busy(), "connecting discord");
  EXPECT_TRUE(contains(LineWith(*s, "Discord "), "| connecting…"));
  Cmd after = s->Update(*yielded<GlobalSettingsDiscordConnectMsg>(start));
  EXPECT_TRUE(hasTimer(after));
  runAll(after);
  EXPECT_EQ(fakes_.opened,
            std::vector<std::string>({"https://discord.com/oauth2/authorize?client_id=1"}));
  EXPECT_TRUE(s->DiscordConnecting());
  EXPECT_EQ(s->DiscordPollsLeft(), 90);
  EXPECT_TRUE(contains(Plain(s->View()), "authorize in the opened browser"));
  api_.UpdateAccount(kEmail, [](kv::testing::FakeAccount& a) {
    a.discord_status = {{"connected", true}, {"discord_username", "ana#1"}};
  });
  auto answer = yielded<GlobalSettingsDiscordStatusMsg>(s->Update(fire(after)));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(s->Update(*answer));
  EXPECT_EQ(s->Status(), "Discord connected as ana#1.");
  EXPECT_FALSE(s->DiscordConnecting());
  EXPECT_EQ(s->DiscordQR(), "");
  EXPECT_EQ(LineWith(*s, "discord account"), "> ◆ disconnect discord account (ana#1)");

  // Unlinking.
  auto unlinked = yielded<GlobalSettingsMutationMsg>(Enter(*s, 3));
  ASSERT_TRUE(unlinked);
  EXPECT_EQ(unlinked->label, "discord disconnect");
  (void)s->Update(*unlinked);
  EXPECT_EQ(s->Status(), "Discord account disconnected.");
}

TEST_F(SettingsTest, ADiscordLinkToAnythingButAWebPageIsRefused) {
  for (const char* url : {"file:///etc/hostname", "javascript:alert(1)", "/etc/passwd",
                          "https://discord.com/\x1b]0;pwned\a"}) {
    SCOPED_TRACE(url);
    api_.UpdateAccount(kEmail, [&](kv::testing::FakeAccount& a) { a.discord_connect_url = url; });
    auto s = Scene();
    ASSERT_FALSE(Load(*s));
    EXPECT_FALSE(Apply(*s, s->Update(*yielded<GlobalSettingsDiscordConnectMsg>(Enter(*s, 3)))));
    EXPECT_TRUE(fakes_.opened.empty());
    EXPECT_TRUE(s->StatusErr());
    EXPECT_TRUE(contains(s->Status(), "Only web addresses (http or https) are opened"));
    EXPECT_FALSE(s->DiscordConnecting());
    EXPECT_EQ(s->DiscordQR(), "");
    EXPECT_EQ(s->View().find("\x1b]"), std::string::npos);
  }
}

TEST_F(SettingsTest, NamesFromTheAccountShowAsPlainText) {
  SetFarwire(true, "fw\x1b[2J@example.com\x1b]0;pwned\a");
  api_.UpdateAccount(kEmail, [](kv::testing::FakeAccount& a) {
    a.discord_status = {{"connected", true}, {"discord_username", "ana\x1b[31m#1\r\nx"}};
  });
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  EXPECT_EQ(LineWith(*s, "farwire account"), "✱ disconnect farwire account (fw@example.com)");
  EXPECT_EQ(LineWith(*s, "discord account"), "◆ disconnect discord account (ana#1 x)");
  const std::string raw = s->View();
  for (const char* bad : {"\x1b[2J", "\x1b]", "pwned", "\x1b[31m"}) {
    EXPECT_EQ(raw.find(bad), std::string::npos) << bad;
  }
}

TEST_F(SettingsTest, DiscordPollOutcomes) {
  api::DiscordStatusResp waiting;
  waiting.success = true;
  api::DiscordStatusResp rejected = waiting;
  rejected.reauth_required = true;
  const GlobalSettingsDiscordStatusMsg failed{.err = Error("connection refused")};
  const GlobalSettingsDiscordStatusMsg fine{.resp = waiting};
  struct Case {
    std::string name;
    std::vector<GlobalSettingsDiscordStatusMsg> answers;
    bool still_linking;
    std::string status;
  };
  const Case cases[] = {
      {"a success resets the failures", {failed, failed, fine, failed}, true, ""},
      {"three failures in a row",
       {failed, failed, failed},
       false,
       "Discord service is unavailable right now. Try again later."},
      {"rejected",
       {{.resp = rejected}},
       false,
       "Discord authorization was rejected by the server (couldn't verify the token). Try "
       "again in a moment."},
      {"ninety polls", std::vector<GlobalSettingsDiscordStatusMsg>(90, fine), false,
       "Discord connect timed out. Try again."},
      {"eighty-nine polls", std::vector<GlobalSettingsDiscordStatusMsg>(89, fine), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Scene();
    ASSERT_FALSE(Load(*s));
    runAll(s->Update(*yielded<GlobalSettingsDiscordConnectMsg>(Enter(*s, 3))));
    Cmd last;
    for (const auto& a : c.answers) last = s->Update(a);
    EXPECT_EQ(s->DiscordConnecting(), c.still_linking);
    EXPECT_EQ(hasTimer(last), c.still_linking);
    if (!c.status.empty()) {
      EXPECT_EQ(s->Status(), c.status);
      EXPECT_TRUE(s->StatusErr());
      EXPECT_EQ(s->DiscordQR(), "");
    }
  }
}

}  // namespace
}  // namespace kv::tui
