// The global settings screen against the fake account API: its rows and loads, the port and
// uninstall inputs, and the spinner.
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

// --- Rows and loads ---

TEST_F(SettingsTest, ShowsTheNineRowsFromTheLoad) {
  SetFarwire(true, "fw@example.com");
  api_.UpdateAccount(kEmail, [](kv::testing::FakeAccount& a) {
    a.discord_status = {{"connected", true}, {"discord_username", "ana#1"}};
  });
  SetTunnels(Json::array({
      {{"id", 1},
       {"type", "webpanel"},
       {"device_id", "DEVICE-1"},
       {"status", "active"},
       {"connection_host", "eu.farwire.net"},
       {"remote_port", 4100}},
      {{"id", 2},
       {"type", "mysql_server"},
       {"device_id", "other-pc"},
       {"status", "active"},
       {"address", "db.example.net:3306"}},
  }));
  auto s = Scene();
  EXPECT_TRUE(contains(Plain(s->View()), "Loading settings..."));
  EXPECT_FALSE(Load(*s));
  EXPECT_FALSE(s->Loading());
  EXPECT_EQ(s->Status(), "");
  const std::vector<std::string> rows = {
      "> UI preference     app  /  web",
      "  Language  ",
      "✱ disconnect farwire account (fw@example.com)",
      "  ◆ disconnect discord account (ana#1)",
      "MySQL port        3307",
      "  MySQL tunnel      off",
      "  Web panel         port 8090  stopped",
      "  Web Panel tunnel  on  eu.farwire.net:4100",
      "  Uninstall Kestrova",
  };
  std::string view = Plain(s->View());
  size_t at = view.find("General · Settings");
  ASSERT_NE(at, std::string::npos) << view;
  for (const auto& row : rows) {
    size_t next = view.find(row, at);
    EXPECT_NE(next, std::string::npos) << row << "\n" << view;
    if (next != std::string::npos) at = next;
  }
  // The current experience in Ok, the other in Mute.
  const auto styles = NewStyles();
  auto fg = [](const Style& st) { return testing::Cells(st.Render("x")).At(0, 0).fg; };
  auto cells = testing::Cells(s->LineFor(0));
  const int app = static_cast<int>(std::string("UI preference     ").size());
  EXPECT_EQ(cells.At(app, 0).fg, fg(styles.ok));
  EXPECT_EQ(cells.At(app + 8, 0).fg, fg(styles.mute));
  fakes_.prefs->Put("ui_pref", "web");
  auto web = Scene();
  ASSERT_FALSE(Load(*web));
  cells = testing::Cells(web->LineFor(0));
  EXPECT_EQ(cells.At(app, 0).fg, fg(styles.mute));
  EXPECT_EQ(cells.At(app + 8, 0).fg, fg(styles.ok));
  EXPECT_EQ(s->ParentUser()->email, kEmail);
}

TEST_F(SettingsTest, LoadShowsTheFirstErrorAndKeepsWhatFailed) {
  SetFarwire(true, "fw@example.com");
  struct Case {
    std::vector<std::string> broken;  // routes answering a body that does not decode
    std::string status;               // how the status line begins
  };
  const Case cases[] = {
      {{"GET /api/v1/me", "GET /api/v1/farwire/status"}, "account: "},
      {{"GET /api/v1/tunnels/services", "GET /api/v1/farwire/status"}, "farwire: "},
      {{"GET /api/v1/tunnels/services"}, "service tunnels: "},
      {{"GET /api/v1/discord/status"}, ""},  // the Discord status has no say
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    for (const auto& route : c.broken) api_.FailNext(route, 1, 200, "<html>");
    auto s = Scene();  // a fresh client: the profile is not cached yet
    EXPECT_FALSE(Load(*s));
    EXPECT_EQ(s->Status().substr(0, c.status.size()), c.status);
    EXPECT_EQ(s->StatusErr(), !c.status.empty());
    if (!c.status.empty()) {
      EXPECT_GT(s->Status().size(), c.status.size());
    }
  }
  // A failed part keeps its earlier value; an unsuccessful reply without an error says nothing.
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  api_.FailNext("GET /api/v1/farwire/status", 1, 200, "<html>");
  api_.FailNext("GET /api/v1/tunnels/services", 1, 503, R"({"error":"maintenance"})");
  (void)Key(*s, "r");
  EXPECT_TRUE(s->Loading());
  EXPECT_FALSE(Apply(*s, Key(*s, "r")));
  EXPECT_EQ(s->Status().substr(0, 9), "farwire: ");
  EXPECT_EQ(LineWith(*s, "farwire account"), "✱ disconnect farwire account (fw@example.com)");
  api_.UpdateAccount(kEmail, [](kv::testing::FakeAccount& a) { a.settings = "not an object"; });
  EXPECT_FALSE(Apply(*s, Key(*s, "r")));
  EXPECT_EQ(s->Status().substr(0, 10), "settings: ");
  EXPECT_EQ(LineWith(*s, "MySQL port"), "MySQL port        3307");
}

TEST_F(SettingsTest, CursorStaysWithinTheRowsAndEscReturnsToAFreshList) {
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  for (const char* k : {"up", "k"}) {
    (void)Key(*s, k);
    EXPECT_EQ(s->Cursor(), 0);
  }
  for (int i = 0; i < 12; ++i) (void)Key(*s, i % 2 ? "down" : "j");
  EXPECT_EQ(s->Cursor(), 8);
  for (const char* k : {"esc", "q"}) {
    Msg m = Yield(Key(*s, k));
    auto* sw = m.As<SceneSwitchMsg>();
    ASSERT_NE(sw, nullptr) << k;
    EXPECT_NE(std::dynamic_pointer_cast<ServersScene>(sw->next), nullptr);
  }
}

TEST_F(SettingsTest, LanguagePickerReturnsToTheSameSettings) {
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  Msg m = Yield(Enter(*s, 1));
  auto* sw = m.As<SceneSwitchMsg>();
  ASSERT_NE(sw, nullptr);
  auto picker = std::dynamic_pointer_cast<LanguageScene>(sw->next);
  ASSERT_NE(picker, nullptr);
  Msg back = Yield(picker->Update(KeyMsg{.key = "esc"}));
  ASSERT_NE(back.As<SceneSwitchMsg>(), nullptr);
  EXPECT_EQ(back.As<SceneSwitchMsg>()->next.get(), s.get());
}

TEST_F(SettingsTest, UIPreferenceToggles) {
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  runAll(Enter(*s, 0));
  EXPECT_EQ(fakes_.prefs->Values()["ui_pref"], "web");
  EXPECT_EQ(s->Status(), "UI preference: web panel. Open a server to get its panel link.");
  EXPECT_FALSE(s->StatusErr());
  EXPECT_EQ(LineWith(*s, "UI preference"), "> UI preference     app  /  web");
  runAll(Key(*s, "enter"));
  EXPECT_EQ(fakes_.prefs->Values()["ui_pref"], "cli");
  EXPECT_EQ(s->Status(), "UI preference: app (this CLI).");
}

// --- Ports ---

TEST_F(SettingsTest, PortInputsRefuseWhatIsNotAPort) {
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  for (int row : {4, 6}) {
    for (const std::string bad : {"0", "65536", "word", "", "-1", "80 80", "8e3"}) {
      SCOPED_TRACE(std::to_string(row) + " '" + bad + "'");
      (void)Enter(*s, row);
      ASSERT_NE(s->InputMode(), SettingsInput::kNone);
      EXPECT_FALSE(Submit(*s, bad));
      EXPECT_EQ(s->InputMode(), SettingsInput::kNone);
      EXPECT_EQ(s->Status(), "Port must be between 1 and 65535.");
      EXPECT_TRUE(s->StatusErr());
    }
  }
}

TEST_F(SettingsTest, MySQLPortIsSavedWithTheAccountAlone) {
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  (void)Enter(*s, 4);
  EXPECT_EQ(s->InputValue(), "3307");
  auto saved = yielded<GlobalSettingsMutationMsg>(Submit(*s, "  8091 "));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->label, "MySQL port");
  bool sent = false;
  for (const auto& r : api_.Requests()) {
    if (r.method == "PUT" && r.path == "/api/v1/settings") {
      EXPECT_EQ(base::ParseJson(r.body).value_or(Json()), Json({{"mysql_port", 8091}}));
      sent = true;
    }
  }
  EXPECT_TRUE(sent);
  Cmd reload = s->Update(*saved);
  EXPECT_EQ(s->Status(), "MySQL port saved.");
  EXPECT_TRUE(s->Loading());
  // The load that follows clears the status line.
  EXPECT_FALSE(Apply(*s, reload));
  EXPECT_EQ(s->Status(), "");
  // Bounds are ports too.
  for (const char* edge : {"1", "65535"}) {
    (void)Enter(*s, 4);
    EXPECT_TRUE(yielded<GlobalSettingsMutationMsg>(Submit(*s, edge))) << edge;
  }
}

TEST_F(SettingsTest, WithoutSettingsMySQLUses3306) {
  api_.UpdateAccount(kEmail, [](kv::testing::FakeAccount& a) {
    a.settings = {{"ftp_port", 21}, {"mysql_port", 0}};
  });
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  EXPECT_EQ(LineWith(*s, "MySQL port"), "MySQL port        3306");
  // The MySQL tunnel serves that port too.
  SetFarwire(true);
  tunnel_ready_ = 20ms;
  s = Scene();
  ASSERT_FALSE(Load(*s));
  ASSERT_TRUE(yielded<GlobalSettingsMutationMsg>(Enter(*s, 5)));
  int sent = 0;
  for (const auto& r : api_.Requests()) {
    if (r.path == "/api/v1/tunnels/service/create") {
      sent = base::ParseJson(r.body).value_or(Json::object()).value("local_port", 0);
    }
  }
  EXPECT_EQ(sent, 3306);
}

TEST_F(SettingsTest, WebPanelPortWithoutAPanel) {
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  (void)Enter(*s, 6);
  EXPECT_EQ(s->InputValue(), "8090");
  EXPECT_FALSE(Submit(*s, "8091"));
  EXPECT_EQ(s->Status(), "Web panel isn't available.");
  EXPECT_TRUE(s->StatusErr());
}

TEST_F(PanelPortTest, MovesThePanelAndSavesThePort) {
  auto s = Scene(panel_);
  ASSERT_FALSE(Load(*s));
  EXPECT_TRUE(contains(LineWith(*s, "Web panel "), "running"));
  const int port = FreePort();
  ASSERT_GT(port, 0);
  (void)Enter(*s, 6);
  auto moved = yielded<SettingsPanelPortMsg>(Submit(*s, std::to_string(port)));
  ASSERT_TRUE(moved);
  (void)s->Update(*moved);
  EXPECT_EQ(s->Status(), "Web panel is on port " + std::to_string(port) + ".");
  EXPECT_FALSE(s->StatusErr());
  EXPECT_EQ(panel_.Port(), port);
  EXPECT_EQ(fakes_.prefs->Values()["webpanel_port"], std::to_string(port));
  EXPECT_TRUE(panel_.IsRunning());
}

TEST_F(PanelPortTest, RefusedPortKeepsThePanelWhereItWas) {
  auto s = Scene(panel_);
  ASSERT_FALSE(Load(*s));
  auto taken = net::Listener::Listen("", 0);
  ASSERT_TRUE(taken.has_value());
  const int before = panel_.Port();
  (void)Enter(*s, 6);
  auto moved = yielded<SettingsPanelPortMsg>(Submit(*s, std::to_string(taken->Port())));
  ASSERT_TRUE(moved);
  (void)s->Update(*moved);
  EXPECT_TRUE(s->StatusErr());
  EXPECT_FALSE(s->Status().empty());
  EXPECT_FALSE(contains(s->Status(), "Web panel is on port"));
  EXPECT_EQ(panel_.Port(), before);
  EXPECT_EQ(fakes_.prefs->Values().count("webpanel_port"), 0u);
}

TEST_F(PanelPortTest, UnsavedPortIsAnError) {
  auto s = Scene(panel_);
  ASSERT_FALSE(Load(*s));
  fakes_.prefs->SetFailing(true);
  const int port = FreePort();
  (void)Enter(*s, 6);
  auto moved = yielded<SettingsPanelPortMsg>(Submit(*s, std::to_string(port)));
  ASSERT_TRUE(moved);
  (void)s->Update(*moved);
  EXPECT_TRUE(s->StatusErr());
  EXPECT_TRUE(contains(s->Status(), "could not be saved")) << s->Status();
  EXPECT_TRUE(contains(s->Status(), "prefs.json is locked")) << s->Status();
}

// --- Uninstall ---

TEST_F(SettingsTest, UninstallNeedsTheTypedWord) {
  uninstall_.notes = {"could not remove the service", "binary in use"};
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  (void)Enter(*s, 8);
  EXPECT_EQ(s->InputMode(), SettingsInput::kUninstallConfirm);
  EXPECT_TRUE(s->StatusErr());
  EXPECT_TRUE(contains(s->Status(), "Kestrova Servers")) << s->Status();
  // Esc closes only the input.
  EXPECT_FALSE(Key(*s, "esc"));
  EXPECT_EQ(s->InputMode(), SettingsInput::kNone);
  (void)Key(*s, "enter");
  EXPECT_FALSE(Submit(*s, "uninstal"));
  EXPECT_EQ(s->Status(), "Uninstall cancelled.");
  EXPECT_FALSE(s->StatusErr());

  (void)Key(*s, "enter");
  Cmd go = Submit(*s, "  UnInstall ");
  EXPECT_EQ(s->Busy(), "uninstalling Kestrova");
  EXPECT_TRUE(hasTimer(go));
  EXPECT_TRUE(contains(Plain(s->View()), "| uninstalling Kestrova…"));
  auto quit = yielded<QuitMsg>(go);
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->exit_message,
            "Kestrova was uninstalled.\nYour server files were kept in: /home/ana/Kestrova "
            "Servers\nnote: could not remove the service\nnote: binary in use");
}

TEST_F(SettingsTest, RootKeepsTheFarewellText) {
  fakes_.prefs->Put("ui_pref", "cli");
  Root root(fakes_.Make(testing::TestClient(kEmail, token_, api_.URL())));
  EXPECT_TRUE(Yield(root.Update(QuitMsg{.exit_message = "Kestrova was uninstalled."}))
                  .Is<ProgramQuitMsg>());
  EXPECT_EQ(root.ExitMessage(), "Kestrova was uninstalled.");
}

TEST_F(SettingsTest, SpinnerTurnsWhileBusyOnly) {
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  EXPECT_FALSE(s->Update(SettingsTickMsg{}));  // nothing under way: the chain ends
  SetFarwire(true);
  ASSERT_FALSE(Load(*s));
  Cmd toggle = Enter(*s, 5);
  EXPECT_EQ(s->Busy(), "connecting MySQL tunnel");
  EXPECT_TRUE(contains(LineWith(*s, "MySQL tunnel "), "| connecting…"));
  EXPECT_TRUE(hasTimer(s->Update(SettingsTickMsg{})));
  EXPECT_TRUE(contains(LineWith(*s, "MySQL tunnel "), "/ connecting…"));
  EXPECT_EQ(Plain(s->View()).find("/ connecting MySQL tunnel…") != std::string::npos, true);
  (void)s->Update(GlobalSettingsMutationMsg{.label = "discord disconnect", .err = Error("x")});
  EXPECT_EQ(s->Busy(), "");  // any job's end empties the label
  EXPECT_FALSE(s->Update(SettingsTickMsg{}));
}

TEST(SettingsBusyVerb, TakesThePartBeforeTheSubject) {
  EXPECT_EQ(busyVerb("connecting MySQL tunnel", "MySQL tunnel"), "connecting");
  EXPECT_EQ(busyVerb("deleting Web Panel tunnel", "Web Panel tunnel"), "deleting");
  EXPECT_EQ(busyVerb("connecting farwire", "discord"), "");
  EXPECT_EQ(busyVerb("", "discord"), "");
}

}  // namespace
}  // namespace kv::tui
