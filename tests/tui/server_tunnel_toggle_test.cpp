// The server's tunnel switched on and off from its screen, against the fake account API and a
// recording tunnel client: the account's record decides, the wait until active runs on a clock
// that moves by itself, the console tells each step, and a connector that cannot reach its node
// leaves diagnostics behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "fakes.h"
#include "host/host.h"
#include "host/server_control.h"
#include "local/manager.h"
#include "localization/localization.h"
#include "server_fixture.h"
#include "support/fake_account_api.h"
#include "support/fake_tunnels.h"
#include "support/manual_clock.h"
#include "support/temp_config.h"
#include "tui/server/tunnel_toggle.h"
#include "tui/style/text.h"
#include "tunnel/nethernet/preflight.h"
#include "tunnel/nethernet/properties.h"
#include "tunnel/registry.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kID = 5;

// Every sleep moves this clock on, so five minutes of waiting take no time.
struct MovingClock {
  std::shared_ptr<kv::testing::ManualClock> clock = kv::testing::NewManualClock();
  WaitClock Clock() {
    return {.clock = clock, .sleep = [this](const Context& ctx, std::chrono::milliseconds d) {
              if (ctx.Done()) return false;
              clock->Advance(d);
              return true;
            }};
  }
};

// A tunnel on a node, as the account reports it once it is active.
base::Json OnNode(std::string status = "active") {
  return {{"status", status},
          {"control_host", "node-1.example"},
          {"control_token", "ctl-1"},
          {"connection_address", "play.example.net:40005"}};
}

class TunnelToggleTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 1,
                     .email = "ana@example.com",
                     .password = "pw",
                     .farwire_status = {{"connected", true}}});
    client_ =
        testing::TestClient("ana@example.com", api_.IssueToken("ana@example.com"), api_.URL());
    registry_->SetFarwireConnectorFactory(factory_);
    control_ = std::make_shared<host::LocalControl>(procs_, registry_, client_);
  }
  void Account(const std::function<void(kv::testing::FakeAccount&)>& fn) {
    api_.UpdateAccount("ana@example.com", fn);
  }
  static api::Server Server(std::string slug = "minecraft", int port = 25565,
                            std::string protocol = "") {
    return {.id = kID,
            .name = "Survival",
            .game_slug = std::move(slug),
            .path = "/srv/5",
            .port = port,
            .game_protocol = std::move(protocol)};
  }
  TunnelToggleEnv Env() { return Env(Server()); }
  TunnelToggleEnv Env(api::Server server) {
    return {.client = client_,
            .control = control_,
            .locale = locale_,
            .server = std::move(server),
            .console = [this](const std::string& line) { console_.push_back(line); },
            .track =
                [this](const std::string& e, base::Json p) {
                  events_.push_back({e, p});
                },
            .detect_vpn = [this] { return vpn_; },
            .diagnose =
                [this](const Context&, const std::string& host, int port) {
                  diagnosed_.push_back(host + ":" + std::to_string(port));
                  return diagnosis_;
                },
            .clock = clock_.Clock()};
  }
  bool Console(const std::string& line) const {
    return std::find(console_.begin(), console_.end(), line) != console_.end();
  }
  std::string ConsoleText() const { return base::Join(console_, "\n"); }

  kv::testing::FakeAccountAPI api_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<kv::testing::FakeTunnelFactory> factory_ =
      std::make_shared<kv::testing::FakeTunnelFactory>();
  std::shared_ptr<local::Manager> procs_ = std::make_shared<local::Manager>(
      local::Manager::Options{.store = std::make_shared<session::Store>()});
  std::shared_ptr<tunnel::Registry> registry_ = std::make_shared<tunnel::Registry>(procs_);
  std::shared_ptr<host::ServerControl> control_;
  std::shared_ptr<Locale> locale_ = std::make_shared<testing::FakeLocale>();
  MovingClock clock_;
  netdiag::VPNDetection vpn_;
  netdiag::Diagnosis diagnosis_{.verdict = "connection works now",
                                .control = "reachable",
                                .reference = "reachable",
                                .internet = "reachable"};
  std::vector<std::string> console_;
  std::vector<std::pair<std::string, base::Json>> events_;
  std::vector<std::string> diagnosed_;
};

TEST_F(TunnelToggleTest, EnablingCreatesWaitsUntilActiveAndStartsTheConnector) {
  Account([](kv::testing::FakeAccount& a) {
    a.server_tunnel_steps[kID] = {{{"status", "pending"}}, OnNode()};
  });
  auto m = runServerTunnelToggle(Env());
  ASSERT_FALSE(m.err) << m.err->What();
  EXPECT_EQ(m.addr, "play.example.net:40005");
  EXPECT_FALSE(m.cleared);
  EXPECT_EQ(m.text, "farwire tunnel enabled: play.example.net:40005 · local connector active");

  auto start = factory_->LastStart("server:5");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->request.local_port, 25565);
  EXPECT_EQ(start->request.protocol, "tcp");
  EXPECT_EQ(start->request.control_host, "node-1.example");
  EXPECT_EQ(start->request.tunnel_id, "tun-5");
  EXPECT_TRUE(start->request.refresh);

  const auto created = api_.Requests();
  bool sent = false;
  for (const auto& r : created) {
    if (r.method != "POST" || r.path != "/api/v1/tunnels/create") continue;
    auto body = base::ParseJson(r.body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["server_id"], kID);
    EXPECT_EQ((*body)["protocol"], "tcp");
    EXPECT_EQ((*body)["local_port"], 25565);
    EXPECT_EQ((*body)["region"], "auto");
    // A server's own tunnel is the service's default type.
    EXPECT_FALSE(body->contains("type"));
    sent = true;
  }
  EXPECT_TRUE(sent);
  EXPECT_EQ(console_, (std::vector<std::string>{"Creating tunnel on port 25565 (tcp)…",
                                                "Public address: play.example.net:40005",
                                                "local connector active"}));
  EXPECT_TRUE(events_.empty());
}

TEST_F(TunnelToggleTest, DisablingFollowsTheAccountNotTheLocalConnector) {
  // The account has a tunnel, no connector runs here: the toggle removes it, never starts one.
  Account([](kv::testing::FakeAccount& a) {
    a.server_tunnels[kID] = OnNode();
    a.server_tunnels[kID]["tunnel_id"] = "tun-5";
  });
  auto m = runServerTunnelToggle(Env());
  ASSERT_FALSE(m.err) << m.err->What();
  EXPECT_TRUE(m.cleared);
  EXPECT_EQ(m.addr, "");
  EXPECT_EQ(m.text, "farwire tunnel disabled for this server.");
  EXPECT_EQ(api_.Count("DELETE /api/v1/tunnels"), 1);
  EXPECT_TRUE(factory_->Starts().empty());
  EXPECT_EQ(console_,
            (std::vector<std::string>{"Disabling tunnel for this server…", "Tunnel disabled."}));
  EXPECT_FALSE(api_.Account("ana@example.com")->server_tunnels.contains(kID));

  // On, then off again: the connector started by the first toggle stops.
  console_.clear();
  Account([](kv::testing::FakeAccount& a) { a.server_tunnel_template = OnNode(); });
  ASSERT_FALSE(runServerTunnelToggle(Env()).err);
  auto start = factory_->LastStart("server:5");
  ASSERT_TRUE(start);
  EXPECT_TRUE(registry_->HasFarwireTunnel("server:5"));
  ASSERT_TRUE(runServerTunnelToggle(Env()).cleared);
  EXPECT_FALSE(registry_->HasFarwireTunnel("server:5"));
  EXPECT_EQ(start->connectors[0]->Stops(), 1);
}

TEST_F(TunnelToggleTest, AFailedReadNeverCreatesASecondTunnel) {
  Account([](kv::testing::FakeAccount& a) {
    a.server_tunnels[kID] = OnNode();
    a.server_tunnels[kID]["tunnel_id"] = "tun-5";
  });
  api_.FailNext("GET /api/v1/tunnels", 1, 503, R"({"error":"try again later"})");
  auto m = runServerTunnelToggle(Env());
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->What(), "try again later");
  EXPECT_EQ(api_.Count("POST /api/v1/tunnels/create"), 0);
  EXPECT_EQ(api_.Count("DELETE /api/v1/tunnels"), 0);

  // Only the service's own "no tunnel" answer is permission to create one: not another
  // sentence, nor a reply that says nothing.
  const std::pair<std::string, std::string> replies[] = {
      {R"({"tunnel_id":"","error":"database busy"})", "database busy"},
      {R"({"tunnel_id":""})", "tunnel status did not include an allocation"},
      {"{}", "tunnel status did not include an allocation"},
  };
  for (const auto& [body, want] : replies) {
    api_.FailNext("GET /api/v1/tunnels", 1, 200, body);
    m = runServerTunnelToggle(Env());
    ASSERT_TRUE(m.err) << body;
    EXPECT_EQ(m.err->What(), want);
  }
  EXPECT_EQ(api_.Count("POST /api/v1/tunnels/create"), 0);
  EXPECT_EQ(api_.Count("DELETE /api/v1/tunnels"), 0);
}

TEST_F(TunnelToggleTest, TheLinkMustBeConnectedFirst) {
  Account([](kv::testing::FakeAccount& a) { a.farwire_status = {{"connected", false}}; });
  auto m = runServerTunnelToggle(Env());
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->What(), "Connect farwire in global settings first.");
  EXPECT_EQ(api_.Count("GET /api/v1/tunnels"), 0);
  EXPECT_TRUE(console_.empty());

  api_.FailNext("GET /api/v1/farwire/status", 1, 500, R"({"message":"status unavailable"})");
  m = runServerTunnelToggle(Env());
  EXPECT_EQ(m.err->What(), "status unavailable");
}

TEST_F(TunnelToggleTest, ATunnelPendingForTwoMinutesGetsOneWaitingLineThenItsConnector) {
  std::vector<base::Json> steps(39, base::Json{{"status", "provisioning"}});
  steps.push_back(OnNode());
  Account([&](kv::testing::FakeAccount& a) { a.server_tunnel_steps[kID] = steps; });
  auto m = runServerTunnelToggle(Env());
  ASSERT_FALSE(m.err) << m.err->What();
  int waiting = 0;
  for (const auto& line : console_) waiting += line.starts_with("[waiting] ") ? 1 : 0;
  EXPECT_EQ(waiting, 1);
  EXPECT_TRUE(Console("[waiting] Your tunnel is still being set up, please wait."));
  EXPECT_TRUE(factory_->LastStart("server:5"));
}

TEST_F(TunnelToggleTest, FiveMinutesPendingFailsWithTheTimeOutAndLeavesTheTunnel) {
  Account([](kv::testing::FakeAccount& a) { a.server_tunnel_template = {{"status", ""}}; });
  auto m = runServerTunnelToggle(Env());
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->What(),
            "Tunnel failed to activate (status: starting): Timed out waiting for server to become "
            "active.");
  EXPECT_EQ(m.addr, "");
  EXPECT_TRUE(factory_->Starts().empty());
  // The next toggle finds it and removes it.
  EXPECT_TRUE(api_.Account("ana@example.com")->server_tunnels.contains(kID));
}

TEST_F(TunnelToggleTest, AnActiveTunnelWithoutItsDetailsIsReportedNotStarted) {
  struct Case {
    base::Json tunnel;  // as created
    std::string err;
    std::vector<base::Json> steps = {};  // then, read by read
  };
  const Case cases[] = {
      {{{"status", "active"}, {"control_host", "node"}, {"connection_address", ""}},
       "Tunnel exists, but the public address is not ready yet."},
      {{{"status", "active"}, {"connection_address", "play.example.net:1"}},
       "Tunnel exists, but the control host is not ready yet."},
      {{{"status", "pending"}},
       "Tunnel failed to activate (status: failed): quota",
       {{{"status", "failed"}, {"error", "quota"}}}},
  };
  for (const auto& c : cases) {
    Account([&](kv::testing::FakeAccount& a) {
      a.server_tunnels.erase(kID);
      a.server_tunnel_template = c.tunnel;
      a.server_tunnel_steps[kID] = c.steps;
    });
    auto m = runServerTunnelToggle(Env());
    ASSERT_TRUE(m.err) << c.err;
    EXPECT_EQ(m.err->What(), c.err);
  }
  EXPECT_TRUE(factory_->Starts().empty());
}

TEST_F(TunnelToggleTest, TheGamesProtocolAndRustsQueryPort) {
  Account([](kv::testing::FakeAccount& a) { a.server_tunnel_template = OnNode(); });
  ASSERT_FALSE(runServerTunnelToggle(Env(Server("rust", 28015, "both"))).err);
  EXPECT_EQ(factory_->LastStart("server:5")->request.protocol, "both");
  EXPECT_TRUE(Console("Creating tunnel on port 28015 (both)…"));
  EXPECT_NE(ConsoleText().find("Heads up: Rust announces its query port (28017/UDP)"),
            std::string::npos);

  console_.clear();
  Account([](kv::testing::FakeAccount& a) { a.server_tunnels.erase(kID); });
  ASSERT_FALSE(runServerTunnelToggle(Env(Server("rust", 27000))).err);
  EXPECT_NE(ConsoleText().find("query port (27002/UDP)"), std::string::npos);
  console_.clear();
  Account([](kv::testing::FakeAccount& a) { a.server_tunnels.erase(kID); });
  ASSERT_FALSE(runServerTunnelToggle(Env(Server("rustacean", 30000))).err);
  EXPECT_EQ(ConsoleText().find("Heads up"), std::string::npos);
}

TEST_F(TunnelToggleTest, ABedrockServerOnNetherNetAsksForBothTransports) {
  Account([](kv::testing::FakeAccount& a) { a.server_tunnel_template = OnNode(); });
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / "kv-bedrock-toggle";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "server.properties") << "transport=nethernet\n";
  api::Server s = Server("minecraft_bedrock", 19132, "udp");
  s.path = dir.string();
  ASSERT_FALSE(runServerTunnelToggle(Env(s)).err);
  EXPECT_EQ(factory_->LastStart("server:5")->request.protocol, "both");
  EXPECT_TRUE(Console("Creating tunnel on port 19132 (both)…"));
  std::filesystem::remove_all(dir);
}

TEST_F(TunnelToggleTest, AVPNCarryingAllTrafficIsWarnedAboutAndReported) {
  Account([](kv::testing::FakeAccount& a) { a.server_tunnel_template = OnNode(); });
  vpn_ = {.found = true,
          .confidence = netdiag::Confidence::kHigh,
          .vendor = "NordVPN",
          .reason = "default-route"};
  ASSERT_FALSE(runServerTunnelToggle(Env()).err);
  ASSERT_GE(console_.size(), 3u);
  EXPECT_EQ(console_[1],
            "VPN detected: NordVPN is routing all traffic from this machine. Tunnels may fail "
            "while it is on.");
  EXPECT_EQ(console_[2], "Public address: play.example.net:40005");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "vpn_detected");
  EXPECT_EQ(events_[0].second, (base::Json{{"active", true},
                                           {"confidence", "High"},
                                           {"vendor", "NordVPN"},
                                           {"method", "default-route"},
                                           {"trigger", "pre_flight"}}));

  // Telemetry off: the warning still shows, nothing is sent.
  testing::FakeLocale loc;
  events_.clear();
  vpn_.vendor = "";
  EXPECT_EQ(vpnConsoleWarning(loc, vpn_, {}),
            "VPN detected: a VPN is routing all traffic from this machine. Tunnels may fail while "
            "it is on.");
  // Only a VPN that carries the default route is worth a warning.
  vpn_.confidence = netdiag::Confidence::kLow;
  EXPECT_EQ(vpnConsoleWarning(loc, vpn_, Env().track), "");
  EXPECT_TRUE(events_.empty());
}

TEST_F(TunnelToggleTest, AConnectorThatCannotReachItsNodeLeavesDiagnostics) {
  Account([](kv::testing::FakeAccount& a) { a.server_tunnel_template = OnNode(); });
  factory_->FailNextStart("dial tcp node-1.example:9000: connection timed out");
  diagnosis_ = {.verdict = "tunnel port is being blocked",
                .control = "no response",
                .reference = "reachable",
                .internet = "reachable"};
  auto m = runServerTunnelToggle(Env());
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->What(), "dial tcp node-1.example:9000: connection timed out");
  EXPECT_EQ(diagnosed_, (std::vector<std::string>{"node-1.example:9000"}));
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 55; ++i) r += "\u2500";
    return r;
  }();
  const std::vector<std::string> want = {
      "── connection diagnostics ─────────────────────────────",
      "verdict: tunnel port is being blocked",
      "Allow kestrova in your antivirus or firewall, or try another network to confirm.",
      "  tunnel port 9000 on " + netdiag::MaskHost("node-1.example") + ": no response",
      "  same node, port 443: reachable",
      "  internet: reachable",
      rule};
  ASSERT_GE(console_.size(), want.size());
  std::vector<std::string> tail(console_.end() - static_cast<long>(want.size()), console_.end());
  EXPECT_EQ(Width(want[0]), 55);
  EXPECT_EQ(tail[0], want[0]);
  EXPECT_EQ(tail[1], want[1]);
  EXPECT_EQ(tail[2], want[2]);
  EXPECT_EQ(tail[3], want[3]);
  EXPECT_EQ(tail[4], want[4]);
  EXPECT_EQ(tail[5], want[5]);
  EXPECT_EQ(tail[6], want[6]);
  // The tunnel stays at the account: the next toggle removes it.
  EXPECT_TRUE(api_.Account("ana@example.com")->server_tunnels.contains(kID));
}

TEST_F(TunnelToggleTest, EachVerdictHasItsAdviceAndAVPNTakesTheBlame) {
  testing::FakeLocale loc;
  const std::pair<std::string, std::string> advice[] = {
      {"tunnel port is being blocked",
       "Allow kestrova in your antivirus or firewall, or try another network to confirm."},
      {"this network is blocking our node",
       "Allow kestrova in your antivirus or firewall, or try another network to confirm."},
      {"node is not accepting connections",
       "This one is on us: the node is not accepting connections. Try again shortly."},
      {"no internet connection", "This machine has no working internet connection right now."},
      {"connection works now", ""},
      {"inconclusive", ""},
  };
  for (const auto& [verdict, line] : advice) EXPECT_EQ(connectorAdvice(loc, verdict), line);

  // A VPN on the default route and a verdict it explains: the VPN's advice instead.
  const netdiag::VPNDetection vpn{.found = true,
                                  .confidence = netdiag::Confidence::kHigh,
                                  .vendor = "ProtonVPN",
                                  .reason = "default-route"};
  for (std::string verdict : {"inconclusive", "this network is blocking our node",
                              "tunnel port is being blocked", "no internet connection"}) {
    console_.clear();
    events_.clear();
    diagnosis_.verdict = verdict;
    auto env = Env();
    emitConnectorDiagnostics(Context::Background(), loc, env.console, "10.1.2.3", 9000, vpn,
                             env.diagnose, env.track);
    const bool blamed = verdict != "no internet connection";
    ASSERT_GE(console_.size(), 3u);
    EXPECT_EQ(console_[1].starts_with("TURN OFF PROTONVPN — it is routing all traffic"), blamed)
        << verdict;
    EXPECT_EQ(console_[1].starts_with("verdict: "), !blamed) << verdict;
    EXPECT_EQ(events_.size(), blamed ? 1u : 0u);
    if (blamed) {
      EXPECT_EQ(events_[0].second["trigger"], "connect_failed");
    }
    EXPECT_EQ(console_[console_.size() - 2], "  vpn: ProtonVPN (High, default-route)");
  }

  // Nothing to say without a console or a node; a diagnosis that throws ends quietly.
  console_.clear();
  auto env = Env();
  emitConnectorDiagnostics(Context::Background(), loc, env.console, "  ", 9000, vpn, env.diagnose,
                           env.track);
  emitConnectorDiagnostics(
      Context::Background(), loc, env.console, "10.1.2.3", 9000, vpn,
      [](const Context&, const std::string&, int) -> netdiag::Diagnosis {
        throw std::runtime_error("probe crashed");
      },
      env.track);
  EXPECT_TRUE(console_.empty());
}

// German from the shipped translations.
class CatalogueGerman : public testing::FakeLocale {
 public:
  std::string T(std::string_view english) const override {
    return localization::Translate(english, "de");
  }
};

TEST_F(TunnelToggleTest, DiagnosticsReadInTheUsersLanguage) {
  CatalogueGerman loc;
  diagnosis_ = {.verdict = "tunnel port is being blocked",
                .control = "no response",
                .reference = "refused (node reachable)",
                .internet = "something new"};
  auto env = Env();
  emitConnectorDiagnostics(Context::Background(), loc, env.console, "10.1.2.3", 9000, {},
                           env.diagnose, env.track);
  ASSERT_EQ(console_.size(), 7u);
  EXPECT_NE(console_[0].find("Verbindungsdiagnose"), std::string::npos);
  EXPECT_EQ(console_[1], "Ergebnis: Tunnel-Port wird blockiert");
  EXPECT_EQ(console_[3],
            "  Tunnel-Port 9000 auf " + netdiag::MaskHost("10.1.2.3") + ": keine Antwort");
  EXPECT_EQ(console_[4], "  gleicher Knoten, Port 443: abgelehnt (Knoten erreichbar)");
  // An outcome this version does not know stays as it came.
  EXPECT_EQ(console_[5], "  Internet: something new");

  // A VPN without a name is named in the user's language too.
  const netdiag::VPNDetection vpn{.found = true, .confidence = netdiag::Confidence::kHigh};
  EXPECT_EQ(vpnConsoleWarning(loc, vpn, {}),
            "VPN erkannt: ein VPN leitet den gesamten Datenverkehr dieses Rechners um. Solange "
            "es an ist, können Tunnel fehlschlagen.");
}

TEST_F(TunnelToggleTest, TheRefreshFollowsTheAccountsRecord) {
  auto refresh = farwireServerRefresh(client_, kID, "server");
  // No tunnel at the account: nothing to apply, no stop.
  auto r = refresh(Context::Background());
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.stop);

  Account([](kv::testing::FakeAccount& a) {
    a.server_tunnels[kID] = {{"tunnel_id", "tun-5"},
                             {"status", "active"},
                             {"ip", " 203.0.113.7 "},
                             {"control_token", " tok-2 "}};
  });
  r = refresh(Context::Background());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.host, "203.0.113.7");
  EXPECT_EQ(r.token, "tok-2");
  EXPECT_EQ(r.connection_host, "");
  EXPECT_EQ(r.remote_port, 0);

  Account([](kv::testing::FakeAccount& a) { a.server_tunnels[kID]["status"] = " Suspended "; });
  r = refresh(Context::Background());
  EXPECT_TRUE(r.stop);
  EXPECT_EQ(r.stop_reason, "Suspended");

  api_.FailNext("GET /api/v1/tunnels", 1, 500, "");
  r = refresh(Context::Background());
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.stop);
}

// --- On the screen ---

using ServerTunnelKeyTest = testing::ServerScreenTest;

TEST_F(ServerTunnelKeyTest, TInSettingsSwitchesTheTunnelOnAndOff) {
  auto factory = std::make_shared<kv::testing::FakeTunnelFactory>();
  tunnels_->SetFarwireConnectorFactory(factory);
  api_.UpdateAccount(testing::kServerEmail, [](kv::testing::FakeAccount& a) {
    a.farwire_status = {{"connected", true}};
    a.server_tunnel_template = OnNode();
  });
  auto s = Screen(Game(kID, "minecraft"));
  (void)Key(*s, "8");
  Cmd toggle = Key(*s, "t");
  EXPECT_EQ(s->State().busy, "farwire");
  EXPECT_EQ(s->State().busy_label, "connecting tunnel");
  // A second t while the first runs starts nothing.
  EXPECT_FALSE(Key(*s, "t"));
  (void)Drain(*s, toggle);
  EXPECT_EQ(s->State().busy, "");
  EXPECT_TRUE(s->State().tunnel_active);
  EXPECT_EQ(s->State().tunnel_addr, "play.example.net:40005");
  EXPECT_EQ(Status(*s),
            std::make_pair(std::string("farwire tunnel enabled: play.example.net:40005 · local "
                                       "connector active"),
                           false));
  auto p = procs_->Get(kID);
  ASSERT_TRUE(p);
  auto tail = base::Join(p->Tail(20), "\n");
  EXPECT_NE(tail.find("[farwire] Public address: play.example.net:40005"), std::string::npos)
      << tail;

  toggle = Key(*s, "t");
  EXPECT_EQ(s->State().busy_label, "disabling tunnel");
  (void)Drain(*s, toggle);
  EXPECT_FALSE(s->State().tunnel_active);
  EXPECT_EQ(s->State().tunnel_addr, "");
  EXPECT_EQ(Status(*s),
            std::make_pair(std::string("farwire tunnel disabled for this server."), false));

  // Not connected: the error reaches the status line.
  api_.UpdateAccount(testing::kServerEmail, [](kv::testing::FakeAccount& a) {
    a.farwire_status = {{"connected", false}};
  });
  (void)Drain(*s, Key(*s, "t"));
  EXPECT_EQ(Status(*s),
            std::make_pair(std::string("farwire failed: Connect farwire in global settings first."),
                           true));
  // Elsewhere than Settings, or on a bot, t does nothing.
  (void)Key(*s, "1");
  EXPECT_FALSE(Key(*s, "t"));
}

// --- The address handed to the game ---

constexpr const char* kBedrockProperties =
    "server-name=Dedicated Server\r\ntransport=nethernet\r\nserver-port=19132\r\n"
    "server-udp-ports=19132-19133\r\n";

// A Bedrock server's managed lines follow its tunnel: switched off, they come back on disk
// whether it runs or not; switched on while it runs, the console asks for a restart.
TEST_F(ServerTunnelKeyTest, SwitchingABedrockServersTunnelReachesItsNetherNetLines) {
  auto factory = std::make_shared<kv::testing::FakeTunnelFactory>();
  tunnels_->SetFarwireConnectorFactory(factory);
  api_.UpdateAccount(testing::kServerEmail, [](kv::testing::FakeAccount& a) {
    a.farwire_status = {{"connected", true}};
    a.server_tunnel_template = OnNode();
  });
  const std::string managed =
      tunnel::nethernet::rewriteBedrockSinglePort(kBedrockProperties, true).value();
  ASSERT_NE(managed, kBedrockProperties);
  const std::string changed = "[farwire] " + std::string(tunnel::nethernet::kNoticeChanged);
  const std::string restored = "[farwire] " + std::string(tunnel::nethernet::kNoticeRestored);
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "stopped");
    const std::int64_t id = running ? 21 : 22;
    const std::string folder = Folder("bedrock-" + std::to_string(id));
    const std::string properties = folder + "/server.properties";
    kv::testing::WriteAll(properties, managed);
    api::Server server = Game(id, "minecraft_bedrock", folder);
    server.port = 19132;
    auto p = procs_->GetOrCreate(id, folder, server.game_slug, 19132);
    if (running) {
      ASSERT_TRUE(p->Start());
    }
    auto s = Screen(server);
    (void)Key(*s, "8");

    (void)Drain(*s, Key(*s, "t"));
    ASSERT_EQ(s->State().tunnel_addr, "play.example.net:40005") << Status(*s).first;
    auto lines = p->Tail(0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), changed), running ? 1 : 0);
    EXPECT_EQ(tunnels_->Bedrock().StateOf(id).attempted, running);
    // A new address restores nothing: the next start prepares the file again.
    EXPECT_EQ(kv::testing::ReadAll(properties), managed);

    (void)Drain(*s, Key(*s, "t"));
    ASSERT_FALSE(s->State().tunnel_active) << Status(*s).first;
    EXPECT_EQ(kv::testing::ReadAll(properties), kBedrockProperties);
    lines = p->Tail(0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), restored), running ? 1 : 0);
    EXPECT_TRUE(tunnels_->Bedrock().StateOf(id).attempted);
    if (running) {
      ASSERT_TRUE(p->Kill());
      ASSERT_TRUE(kv::testing::WaitUntil([&] { return !p->IsRunning(); }));
    }
  }
}

// The shipped translations, switched with the language.
class CatalogueLocale : public testing::FakeLocale {
 public:
  std::string T(std::string_view english) const override {
    const std::string lang = Current();
    return lang == "en" ? std::string(english) : localization::Translate(english, lang);
  }
};

// The console of a FiveM or RedM server hears when server.cfg got the tunnel's endpoint, and
// that a tunnel carrying only one transport will not let players in; nothing when the file
// already held the address.
TEST_F(ServerTunnelKeyTest, ServerCfgChangesAreToldWithTheOneTransportHeadsUp) {
  auto locale = std::make_shared<CatalogueLocale>();
  fakes_.locale = locale;
  host::Host host(testing::TestClient(testing::kServerEmail, token_, api_.URL()), procs_,
                  {.lan_ipv4 = [] { return std::string("192.0.2.50"); }, .tunnels = tunnels_});
  fakes_.host = &host;
  const std::string endpoint =
      "[farwire] Configured the FXServer tunnel endpoint play.example.net:40005 in server.cfg.";
  const std::string removed =
      "[farwire] Removed the tunnel settings from server.cfg (tunnel is off).";
  struct Row {
    std::string slug, protocol, lang, heads_up;
  };
  const Row rows[] = {
      {"fivem", "", "en",
       "Heads up: this tunnel forwards TCP only. FXServer needs TCP and UDP on the same public "
       "port for players to connect."},
      {"redm", "udp", "en",
       "Heads up: this tunnel forwards UDP only. FXServer needs TCP and UDP on the same public "
       "port for players to connect."},
      {"fivem", " tcp ", "de",
       "Hinweis: Dieser Tunnel leitet nur TCP weiter. FXServer braucht TCP und UDP auf demselben "
       "öffentlichen Port, damit sich Spieler verbinden können."},
      {"fivem", "both", "en", ""},
      {"redm", "TCP/UDP", "en", ""},
  };
  std::int64_t id = 30;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.slug + " '" + row.protocol + "' " + row.lang);
    ASSERT_TRUE(locale->Set(row.lang, false));
    ++id;
    const std::string folder = Folder("fx-" + std::to_string(id));
    const std::string cfg = folder + "/server-data/server.cfg";
    std::filesystem::create_directories(folder + "/server-data");
    kv::testing::WriteAll(cfg, "endpoint_add_tcp \"0.0.0.0:30120\"\n");
    api::Server server = Game(id, row.slug, folder);
    server.port = 30120;
    server.game_protocol = row.protocol;
    auto p = procs_->GetOrCreate(id, folder, row.slug, 30120);
    auto s = Screen(server);

    (void)Drain(*s, s->Update(ServerTunnelStatusMsg{
                        .server_id = id, .active = true, .addr = "play.example.net:40005"}));
    EXPECT_NE(kv::testing::ReadAll(cfg).find("play.example.net:40005"), std::string::npos);
    std::vector<std::string> want = {endpoint};
    if (!row.heads_up.empty()) want.push_back("[farwire] " + row.heads_up);
    EXPECT_EQ(p->Tail(0), want);

    // The same address again leaves the file and the console as they are.
    const std::string written = kv::testing::ReadAll(cfg);
    (void)Drain(*s, s->Update(ServerTunnelStatusMsg{
                        .server_id = id, .active = true, .addr = "play.example.net:40005"}));
    EXPECT_EQ(p->Tail(0), want);
    EXPECT_EQ(kv::testing::ReadAll(cfg), written);

    // Off: the block leaves server.cfg, with no heads-up.
    (void)Drain(*s, s->Update(ServerTunnelStatusMsg{.server_id = id, .active = false}));
    want.push_back(removed);
    EXPECT_EQ(p->Tail(0), want);
    EXPECT_EQ(kv::testing::ReadAll(cfg), "endpoint_add_tcp \"0.0.0.0:30120\"\n");
  }
}

// Switched on from the screen, the endpoint line and its heads-up follow the toggle's own lines.
TEST_F(ServerTunnelKeyTest, TOnAFiveMServerWritesServerCfgAndNamesTheTransport) {
  host::Host host(testing::TestClient(testing::kServerEmail, token_, api_.URL()), procs_,
                  {.lan_ipv4 = [] { return std::string("192.0.2.50"); }, .tunnels = tunnels_});
  fakes_.host = &host;
  tunnels_->SetFarwireConnectorFactory(std::make_shared<kv::testing::FakeTunnelFactory>());
  api_.UpdateAccount(testing::kServerEmail, [](kv::testing::FakeAccount& a) {
    a.farwire_status = {{"connected", true}};
    a.server_tunnel_template = OnNode();
  });
  const std::string folder = Folder("fx-toggle");
  const std::string cfg = folder + "/server-data/server.cfg";
  std::filesystem::create_directories(folder + "/server-data");
  kv::testing::WriteAll(cfg, "sv_hostname \"x\"\n");
  api::Server server = Game(kID, "fivem", folder);
  server.port = 30120;
  server.game_protocol = "tcp";
  auto s = Screen(server);
  (void)Key(*s, "8");
  (void)Drain(*s, Key(*s, "t"));
  ASSERT_EQ(s->State().tunnel_addr, "play.example.net:40005") << Status(*s).first;
  EXPECT_NE(kv::testing::ReadAll(cfg).find("play.example.net:40005"), std::string::npos);
  auto p = procs_->Get(kID);
  ASSERT_TRUE(p);
  auto lines = p->Tail(0);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "[farwire] Configured the FXServer tunnel endpoint play.example.net:40005 in "
            "server.cfg.");
  EXPECT_EQ(lines.back(),
            "[farwire] Heads up: this tunnel forwards TCP only. FXServer needs TCP and UDP on the "
            "same public port for players to connect.");
}

}  // namespace
}  // namespace kv::tui
