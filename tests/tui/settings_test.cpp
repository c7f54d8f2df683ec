// The global settings screen against the fake account API: its rows and loads, the port and
// uninstall inputs, the Farwire and Discord links, and this PC's service tunnels.
#include "tui/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "fakes.h"
#include "host/host.h"
#include "local/manager.h"
#include "net/http_server.h"
#include "session/secrets.h"
#include "support/fake_account_api.h"
#include "support/fake_tunnels.h"
#include "support/temp_config.h"
#include "tui/detail/settings_tunnels.h"
#include "tui/language.h"
#include "tui/servers.h"
#include "tui/tunnel_status.h"
#include "tui_support.h"
#include "webpanel/service.h"

namespace kv::tui {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testing::Flatten;
using testing::Plain;
using testing::Yield;

constexpr const char* kEmail = "ana@example.com";

// Whether the command is (or contains) a timer.
bool hasTimer(const Cmd& cmd) {
  for (const auto& c : Flatten(cmd)) {
    if (c.Immediate() && c.Run().Is<TimerMsg>()) return true;
  }
  return false;
}

// The first message of type T that the commands of `cmd` yield, timers left unfired.
template <class T>
std::optional<T> yielded(const Cmd& cmd) {
  for (const auto& c : Flatten(cmd)) {
    Msg m = c.Run();
    if (m.Is<TimerMsg>()) continue;
    if (auto* t = m.As<T>()) return *t;
  }
  return std::nullopt;
}

// Runs every command of `cmd` but timers, for their side effects.
void runAll(const Cmd& cmd) {
  for (const auto& c : Flatten(cmd)) {
    if (!c.Immediate()) (void)c.Run();
  }
}

// What the timer of `cmd` yields when it fires.
Msg fire(const Cmd& cmd) {
  for (const auto& c : Flatten(cmd)) {
    if (!c.Immediate()) continue;
    if (auto* t = c.Run().As<TimerMsg>()) return t->fire(std::chrono::steady_clock::now());
  }
  return {};
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 7,
                     .email = kEmail,
                     .password = "pw",
                     .username = "ana",
                     .settings = {{"ftp_port", 21}, {"mysql_port", 3307}}});
    token_ = api_.IssueToken(kEmail);
    procs_->SetFarwireConnectorFactory(factory_);
  }

  void SetFarwire(bool connected, const std::string& email = "") {
    api_.UpdateAccount(kEmail, [&](kv::testing::FakeAccount& a) {
      a.farwire_status = {{"connected", connected}, {"farwire_email", email}};
    });
  }
  void SetTunnels(Json tunnels) {
    api_.UpdateAccount(kEmail, [&](kv::testing::FakeAccount& a) { a.service_tunnels = tunnels; });
  }

  std::shared_ptr<GlobalSettingsScene> Scene(webpanel::Service* panel = nullptr) {
    auto services = fakes_.Make(testing::TestClient(kEmail, token_));
    auto copy = std::make_shared<Services>(*services);
    copy->procs = procs_;
    copy->panel = panel;
    copy->uninstall_app = [this] { return uninstall_; };
    svc_ = copy;
    SettingsTiming timing{.poll = 2s,
                          .farwire_link_limit = 10min,
                          .tunnel_ready = tunnel_ready_,
                          .tunnel_poll = 5ms,
                          .now = [this] { return clock_.load(); }};
    auto s = newGlobalSettingsScene(svc_, NewStyles(), 100, 40, timing);
    (void)s->Update(WindowSizeMsg{.width = 100, .height = 40});
    return s;
  }
  // Init's load, run to its end and applied.
  static Cmd Load(GlobalSettingsScene& s) { return s.Update(Yield(s.Init())); }
  static Cmd Key(GlobalSettingsScene& s, const std::string& k) {
    return s.Update(KeyMsg{.key = k});
  }
  static Cmd Enter(GlobalSettingsScene& s, int row) {
    while (s.Cursor() > row) (void)Key(s, "up");
    while (s.Cursor() < row) (void)Key(s, "down");
    return Key(s, "enter");
  }
  // Types `text` into the open input and submits it.
  static Cmd Submit(GlobalSettingsScene& s, const std::string& text) {
    (void)s.Update(KeyMsg{.key = "ctrl+u"});
    while (!s.InputValue().empty()) (void)Key(s, "backspace");
    for (char c : text) (void)s.Update(KeyMsg{.key = std::string(1, c), .text = true});
    return Key(s, "enter");
  }
  // The row of the view that holds `part`, without the panel's border and outer blanks.
  static std::string LineWith(GlobalSettingsScene& s, const std::string& part) {
    std::istringstream in(Plain(s.View()));
    for (std::string line; std::getline(in, line);) {
      if (!contains(line, part)) continue;
      const std::string bar = "│";
      if (auto a = line.find(bar); a != std::string::npos) line = line.substr(a + bar.size());
      if (auto b = line.rfind(bar); b != std::string::npos) line = line.substr(0, b);
      return std::string(base::TrimSpace(line));
    }
    return "";
  }

  kv::testing::TempConfig config_;
  kv::testing::FakeAccountAPI api_;
  std::string token_;
  testing::TestServices fakes_;
  std::shared_ptr<const Services> svc_;
  std::shared_ptr<kv::testing::FakeTunnelFactory> factory_ =
      std::make_shared<kv::testing::FakeTunnelFactory>();
  std::shared_ptr<local::Manager> procs_ = std::make_shared<local::Manager>();
  UninstallOutcome uninstall_{.kept_folder = "/home/ana/Kestrova Servers"};
  std::chrono::milliseconds tunnel_ready_ = 5s;
  std::atomic<std::chrono::steady_clock::time_point> clock_{std::chrono::steady_clock::now()};
};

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
  EXPECT_FALSE(s->Update(Yield(Key(*s, "r"))));
  EXPECT_EQ(s->Status().substr(0, 9), "farwire: ");
  EXPECT_EQ(LineWith(*s, "farwire account"), "✱ disconnect farwire account (fw@example.com)");
  api_.UpdateAccount(kEmail, [](kv::testing::FakeAccount& a) { a.settings = "not an object"; });
  EXPECT_FALSE(s->Update(Yield(Key(*s, "r"))));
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
      ASSERT_FALSE(s->InputMode().empty());
      EXPECT_FALSE(Submit(*s, bad));
      EXPECT_EQ(s->InputMode(), "");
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
  EXPECT_FALSE(s->Update(Yield(reload)));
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

class PanelPortTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    ASSERT_TRUE(panel_.StartWithListener(std::move(*l)).has_value());
  }
  // A port nothing listens on right now.
  static int FreePort() {
    auto l = net::Listener::Listen("", 0);
    return l ? l->Port() : 0;
  }
  host::Host host_{nullptr, nullptr};
  webpanel::Service panel_{host_, 0};
};

TEST_F(PanelPortTest, MovesThePanelAndSavesThePort) {
  auto s = Scene(&panel_);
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
  auto s = Scene(&panel_);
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
  auto s = Scene(&panel_);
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
  EXPECT_EQ(s->InputMode(), "uninstall_confirm");
  EXPECT_TRUE(s->StatusErr());
  EXPECT_TRUE(contains(s->Status(), "Kestrova Servers")) << s->Status();
  // Esc closes only the input.
  EXPECT_FALSE(Key(*s, "esc"));
  EXPECT_EQ(s->InputMode(), "");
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
  Root root(fakes_.Make(testing::TestClient(kEmail, token_)));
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
  EXPECT_EQ(session::LoadFarwireToken(), "fw-secret-token-1");
  // Kept as a protected secret: no file holds it in the clear.
  for (const auto& e : std::filesystem::recursive_directory_iterator(config_.Root())) {
    if (!e.is_regular_file()) continue;
    EXPECT_FALSE(contains(kv::testing::ReadAll(e.path().string()), "fw-secret-token-1"))
        << e.path();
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
      EXPECT_EQ(session::LoadFarwireToken(), "");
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
  clock_.store(clock_.load() + 9min);
  EXPECT_TRUE(
      hasTimer(s->Update(GlobalSettingsFarwireStatusMsg{.resp = pending, .state = "st-1"})));
  clock_.store(clock_.load() + 1min);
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
  EXPECT_TRUE(hasTimer(s->Update(Yield(Key(*s, "r")))));
  EXPECT_EQ(s->ConnectState(), "st-2");
  // A load that finds the account linked drops it.
  SetFarwire(true);
  EXPECT_FALSE(s->Update(Yield(Key(*s, "r"))));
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

// --- Service tunnels ---

TEST_F(SettingsTest, TunnelNeedsALinkedFarwireAccount) {
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  EXPECT_FALSE(Enter(*s, 7));
  EXPECT_EQ(s->Status(), "Connect farwire first.");
  EXPECT_TRUE(s->StatusErr());
  EXPECT_EQ(s->Busy(), "");
}

TEST_F(SettingsTest, TunnelTurnsOnOnceActiveAndOffAgain) {
  SetFarwire(true);
  // Another PC's tunnel of the type does not count.
  SetTunnels(Json::array({{{"id", 9}, {"type", "webpanel"}, {"device_id", "other-pc"}}}));
  // The tunnel becomes active on the second read of the list.
  std::atomic<int> reads{0};
  api_.OnCall("GET /api/v1/tunnels/services", [&](const net::Request&) {
    if (++reads != 3) return;  // the first read is the scene's load
    api_.UpdateAccount(kEmail, [](kv::testing::FakeAccount& a) {
      for (auto& t : a.service_tunnels) {
        if (t["type"] == "webpanel" && t["device_id"] == "device-1") {
          t["status"] = "active";
          t["ip"] = "203.0.113.5";
          t["remote_port"] = 4100;
          t["control_token"] = "ct";
        }
      }
    });
  });
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  EXPECT_EQ(LineWith(*s, "Web Panel tunnel"), "Web Panel tunnel  off");
  Cmd on = Enter(*s, 7);
  EXPECT_EQ(s->Busy(), "connecting Web Panel tunnel");
  EXPECT_TRUE(hasTimer(on));
  auto enabled = yielded<GlobalSettingsMutationMsg>(on);
  ASSERT_TRUE(enabled);
  EXPECT_FALSE(enabled->err) << enabled->err->What();
  EXPECT_EQ(enabled->text, "Web Panel tunnel enabled: 203.0.113.5:4100 · local connector active");
  // What was asked of the account and of the tunnel client.
  for (const auto& r : api_.Requests()) {
    if (r.path != "/api/v1/tunnels/service/create") continue;
    auto body = base::ParseJson(r.body).value_or(Json::object());
    EXPECT_EQ(body.value("type", ""), "webpanel");
    EXPECT_EQ(body.value("protocol", ""), "http");
    EXPECT_EQ(body.value("local_port", 0), 8090);
    EXPECT_EQ(body.value("ssl", false), true);
    EXPECT_EQ(body.value("name", "").rfind("Web Panel tunnel", 0), 0u);
  }
  auto started = factory_->LastStart("service:webpanel");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->request.record.control_host, "203.0.113.5");

  Cmd reload = s->Update(*enabled);
  EXPECT_EQ(s->Status(), enabled->text);
  EXPECT_FALSE(s->Update(Yield(reload)));
  EXPECT_EQ(LineWith(*s, "Web Panel tunnel"), "> Web Panel tunnel  on  203.0.113.5:4100");

  Cmd off = Key(*s, "enter");
  EXPECT_EQ(s->Busy(), "deleting Web Panel tunnel");
  auto disabled = yielded<GlobalSettingsMutationMsg>(off);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->text, "Web Panel tunnel disabled.");
  EXPECT_EQ(started->connectors.at(0)->Stops(), 1);
  EXPECT_FALSE(s->Update(Yield(s->Update(*disabled))));
  EXPECT_EQ(LineWith(*s, "Web Panel tunnel"), "> Web Panel tunnel  off");
}

TEST_F(SettingsTest, TunnelThatNeverBecomesActiveFails) {
  SetFarwire(true);
  tunnel_ready_ = 60ms;
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  auto failed = yielded<GlobalSettingsMutationMsg>(Enter(*s, 5));
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->err);
  (void)s->Update(*failed);
  EXPECT_EQ(s->Status(),
            "MySQL tunnel failed: Service tunnel failed to activate (status: pending): Timed out "
            "waiting for mysql_server to become active.");
  EXPECT_TRUE(s->StatusErr());
  EXPECT_FALSE(factory_->LastStart("service:mysql_server"));
}

TEST_F(SettingsTest, TunnelWhoseConnectorCannotStartFails) {
  SetFarwire(true);
  api_.OnCall("GET /api/v1/tunnels/services", [&](const net::Request&) {
    api_.UpdateAccount(kEmail, [](kv::testing::FakeAccount& a) {
      for (auto& t : a.service_tunnels) {
        t["status"] = "active";
        t["connection_address"] = "db.farwire.net:4200";
        t["control_host"] = "node.farwire.net";
      }
    });
  });
  factory_->FailNextStart("node refused the connector");
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  auto failed = yielded<GlobalSettingsMutationMsg>(Enter(*s, 5));
  ASSERT_TRUE(failed && failed->err);
  EXPECT_TRUE(contains(failed->err->What(), "node refused the connector")) << failed->err->What();
  EXPECT_FALSE(contains(failed->err->What(), "local connector pending"));
}

// --- Tunnel helpers ---

TEST(SettingsTunnelHelpers, TunnelAddress) {
  struct Case {
    std::string conn_addr, addr, conn_host, ip;
    int remote, port;
    std::string want;
  };
  const Case cases[] = {
      {"a.net:1", "b.net:2", "c.net", "1.2.3.4", 5, 6, "a.net:1"},
      {"", "b.net:2", "c.net", "1.2.3.4", 5, 6, "b.net:2"},
      {"", "", "c.net", "1.2.3.4", 5, 6, "c.net:5"},
      {"", "", "c.net", "1.2.3.4", 0, 6, "1.2.3.4:6"},
      {"", "", "", "1.2.3.4", 5, 6, "1.2.3.4:5"},
      {"", "", "", "1.2.3.4", 0, 0, ""},
      {"", "", "c.net", "", 0, 6, ""},
      {"", "", "", "2001:db8::1", 7, 0, "2001:db8::1:7"},
      {"", "", "", "", 0, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunnelAddress(c.conn_addr, c.addr, c.conn_host, c.ip, c.remote, c.port), c.want)
        << c.want;
  }
}

TEST(SettingsTunnelHelpers, ExistingServiceTunnelAndItsRecord) {
  std::vector<api::ServiceTunnelInfo> list(3);
  list[0].type = "webpanel";
  list[0].device_id = "other";
  list[1].type = "WebPanel";
  list[1].device_id = "";
  list[1].farwire_id = "fw-2";
  list[2].type = "mysql_server";
  list[2].device_id = "Device-1";
  const auto* found = existingServiceTunnel(list, "webpanel", "device-1");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->farwire_id, "fw-2");
  EXPECT_TRUE(existingServiceTunnel(list, "MYSQL_SERVER", "device-1"));
  EXPECT_FALSE(existingServiceTunnel(list, "ftp_server", "device-1"));

  EXPECT_EQ(serviceTunnelInfo(found)->id, "fw-2");
  api::ServiceTunnelInfo bare;
  EXPECT_EQ(serviceTunnelInfo(&bare)->id, "0");
  bare.id = 12;
  EXPECT_EQ(serviceTunnelInfo(&bare)->id, "12");
  bare.tunnel_id = "t-1";
  bare.farwire_id = "f-1";
  EXPECT_EQ(serviceTunnelInfo(&bare)->id, "t-1");
  EXPECT_FALSE(serviceTunnelInfo(nullptr));
}

TEST(SettingsTunnelHelpers, StartBlockersInOrder) {
  testing::FakeLocale loc;
  EXPECT_EQ(farwireTunnelStartBlocker(loc, nullptr),
            "Tunnel exists, but the API did not return tunnel details.");
  std::optional<api::TunnelInfo> t = api::TunnelInfo{};
  EXPECT_EQ(farwireTunnelStartBlocker(loc, &*t),
            "Tunnel exists, but the API did not return a tunnel id.");
  t->id = "1";
  t->status_error = " node busy ";
  EXPECT_EQ(farwireTunnelStartBlocker(loc, &*t),
            "Tunnel failed to activate (status: unknown): node busy");
  t->status = " Active ";
  EXPECT_EQ(farwireTunnelStartBlocker(loc, &*t),
            "Tunnel exists, but the public address is not ready yet.");
  t->connection_host = "edge.net";
  t->remote_port = 9;
  EXPECT_EQ(farwireTunnelStartBlocker(loc, &*t),
            "Tunnel exists, but the control host is not ready yet.");
  t->ip = " 198.51.100.2 ";
  EXPECT_EQ(farwireTunnelStartBlocker(loc, &*t), "");
  EXPECT_EQ(t->control_host, "198.51.100.2");
}

TEST(SettingsTunnelHelpers, MergeKeepsWhatTheSourceLacks) {
  api::TunnelInfo a;
  a.id = "a";
  a.ip = "1.1.1.1";
  a.port = 5;
  a.local_host = "127.0.0.1";
  api::TunnelInfo b;
  b.status = "active";
  b.port = 0;
  b.remote_port = 7;
  b.local_host = "10.0.0.1";
  std::optional<api::TunnelInfo> m = a;
  mergeTunnelInfo(m, b);
  EXPECT_EQ(m->id, "a");
  EXPECT_EQ(m->ip, "1.1.1.1");
  EXPECT_EQ(m->status, "active");
  EXPECT_EQ(m->port.Int(), 5);
  EXPECT_EQ(m->remote_port.Int(), 7);
  EXPECT_EQ(m->local_host, "127.0.0.1");
  std::optional<api::TunnelInfo> none;
  EXPECT_EQ(mergeTunnelInfo(none, b)->status, "active");
  std::optional<api::TunnelInfo> kept = a;
  EXPECT_EQ(mergeTunnelInfo(kept, std::nullopt)->id, "a");
}

TEST(SettingsTunnelHelpers, ServiceTunnelStatusText) {
  testing::FakeLocale loc;
  const auto styles = NewStyles();
  std::vector<api::ServiceTunnelInfo> list(1);
  list[0].type = "webpanel";
  struct Case {
    std::string status, address, want;
  };
  const Case cases[] = {
      {"", "", "on  created"},
      {"creating", "x.net:1", "on  creating"},
      {"ACTIVE", "x.net:1", "on  x.net:1"},
      {"active", "", "on  active"},
  };
  for (const auto& c : cases) {
    list[0].status = c.status;
    list[0].address = c.address;
    EXPECT_EQ(Strip(serviceTunnelStatus(loc, list, "webpanel", "d", styles)), c.want);
  }
  EXPECT_EQ(serviceTunnelStatus(loc, list, "mysql_server", "d", styles), "off");
}

}  // namespace
}  // namespace kv::tui
