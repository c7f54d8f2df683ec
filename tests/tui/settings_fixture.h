// What the settings screen's tests share: the fake account API behind a real client, a real
// server manager with a stand-in tunnel client, a running web panel, and helpers that run the
// scene's commands.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "cli/terminal_panel.h"
#include "fakes.h"
#include "host/host.h"
#include "local/manager.h"
#include "net/http_server.h"
#include "session/secrets.h"
#include "support/fake_account_api.h"
#include "support/fake_tunnels.h"
#include "support/manual_clock.h"
#include "support/temp_config.h"
#include "support/wait.h"
#include "tui/detail/settings_tunnels.h"
#include "tui/language.h"
#include "tui/servers.h"
#include "tui/settings.h"
#include "tui/tunnel_status.h"
#include "tui_support.h"
#include "tunnel/registry.h"
#include "webpanel/service.h"

namespace kv::tui::testing {

using kv::base::Json;
using kv::tui::testing::Flatten;
using kv::tui::testing::Plain;
using kv::tui::testing::Yield;

inline constexpr const char* kEmail = "ana@example.com";

// Whether the command is (or contains) a timer.
inline bool hasTimer(const Cmd& cmd) {
  for (const auto& c : Flatten(cmd)) {
    if (c.Immediate() && c.Run().Is<TimerMsg>()) return true;
  }
  return false;
}

// The first message of type T that the commands of `cmd` yield, timers left unfired.
template <class T>
inline std::optional<T> yielded(const Cmd& cmd) {
  for (const auto& c : Flatten(cmd)) {
    Msg m = c.Run();
    if (m.Is<TimerMsg>()) continue;
    if (auto* t = m.As<T>()) return *t;
  }
  return std::nullopt;
}

// Runs every command of `cmd` but timers, for their side effects.
inline void runAll(const Cmd& cmd) {
  for (const auto& c : Flatten(cmd)) {
    if (!c.Immediate()) (void)c.Run();
  }
}

// What the timer of `cmd` yields when it fires.
inline Msg fire(const Cmd& cmd) {
  for (const auto& c : Flatten(cmd)) {
    if (!c.Immediate()) continue;
    if (auto* t = c.Run().As<TimerMsg>()) return t->fire(std::chrono::steady_clock::now());
  }
  return {};
}

inline bool contains(const std::string& text, const std::string& part) {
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
    registry_->SetFarwireConnectorFactory(factory_);
  }

  void SetFarwire(bool connected, const std::string& email = "") {
    api_.UpdateAccount(kEmail, [&](kv::testing::FakeAccount& a) {
      a.farwire_status = {{"connected", connected}, {"farwire_email", email}};
    });
  }
  void SetTunnels(Json tunnels) {
    api_.UpdateAccount(kEmail, [&](kv::testing::FakeAccount& a) { a.service_tunnels = tunnels; });
  }

  // Without a panel in this process, or with `panel`.
  std::shared_ptr<GlobalSettingsScene> Scene() { return Scene(std::make_shared<NoWebPanel>()); }
  std::shared_ptr<GlobalSettingsScene> Scene(Ref<WebPanel> panel) {
    auto client = testing::TestClient(kEmail, token_, api_.URL());
    auto services = fakes_.Make(client);
    auto copy = std::make_shared<Services>(*services);
    copy->procs = procs_;
    copy->control = std::make_shared<host::LocalControl>(procs_, registry_, client);
    copy->panel = std::move(panel);
    fakes_.uninstall = [this] { return uninstall_; };
    svc_ = copy;
    SettingsTiming timing{.poll = std::chrono::seconds(2),
                          .farwire_link_limit = std::chrono::minutes(10),
                          .tunnel_ready = tunnel_ready_,
                          .tunnel_poll = std::chrono::milliseconds(5),
                          .clock = clock_};
    auto s = newGlobalSettingsScene(svc_, NewStyles(), 100, 40, timing);
    (void)s->Update(WindowSizeMsg{.width = 100, .height = 40});
    return s;
  }
  // The commands of `cmd` but its timers, run to their ends and applied; what they started.
  static Cmd Apply(GlobalSettingsScene& s, const Cmd& cmd) {
    std::vector<Cmd> next;
    for (const auto& c : Flatten(cmd)) {
      Msg m = c.Run();
      if (!m || m.Is<TimerMsg>()) continue;
      next.push_back(s.Update(m));
    }
    return Batch(std::move(next));
  }
  // Init's load (the account's replies and this PC's state), run to its end and applied.
  static Cmd Load(GlobalSettingsScene& s) { return Apply(s, s.Init()); }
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
  std::shared_ptr<local::Manager> procs_ = std::make_shared<local::Manager>(
      local::Manager::Options{.store = std::make_shared<session::Store>()});
  std::shared_ptr<tunnel::Registry> registry_ = std::make_shared<tunnel::Registry>(procs_);
  UninstallOutcome uninstall_{.kept_folder = "/home/ana/Kestrova Servers"};
  std::chrono::milliseconds tunnel_ready_ = std::chrono::seconds(5);
  std::shared_ptr<kv::testing::ManualClock> clock_ = kv::testing::NewManualClock();
};

class PanelPortTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    ASSERT_TRUE(service_.StartWithListener(std::move(*l)).has_value());
  }
  // A port nothing listens on right now.
  static int FreePort() {
    auto l = net::Listener::Listen("", 0);
    return l ? l->Port() : 0;
  }
  host::Host host_{nullptr, nullptr};
  webpanel::Service service_{host_, 0};
  cli::TerminalPanel panel_{service_, host_};
};

}  // namespace kv::tui::testing
