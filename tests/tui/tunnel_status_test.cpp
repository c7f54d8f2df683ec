// Tunnel records for the screens: status words, addresses, merging replies, why a connector
// cannot start yet, and starting this PC's service tunnels against the fake account API and a
// recording tunnel client.
#include "tui/tunnel_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "fakes.h"
#include "host/host.h"
#include "host/service_jobs.h"
#include "local/manager.h"
#include "session/store.h"
#include "support/fake_account_api.h"
#include "support/fake_tunnels.h"
#include "support/manual_clock.h"
#include "support/temp_config.h"
#include "support/wait.h"
#include "tunnel/registry.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;

using kv::testing::WaitUntil;

api::TunnelInfo ready() {
  api::TunnelInfo t;
  t.tunnel_id = "tun-1";
  t.status = "active";
  t.connection_address = "eu1.farwire.net:41000";
  t.control_host = "node-1.example";
  t.control_token = "ctl";
  return t;
}

TEST(TunnelStatusTest, StatusWordsFallIntoTheirClasses) {
  const struct {
    std::string status;
    bool active, pending, terminal;
  } cases[] = {
      {" Active ", true, false, false},  {"PROVISIONING", false, true, false},
      {"", false, true, false},          {" creating", false, true, false},
      {"Suspended", false, false, true}, {"failed", false, false, true},
      {"error", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("status '" + c.status + "'");
    api::TunnelInfo t{.status = c.status};
    EXPECT_EQ(farwireTunnelActive(&t), c.active);
    EXPECT_EQ(farwireTunnelStatusPending(c.status), c.pending);
    EXPECT_EQ(farwireTunnelStatusTerminal(c.status), c.terminal);
  }
  EXPECT_FALSE(farwireTunnelActive(nullptr));
  EXPECT_EQ(tunnelStatus(nullptr), "");
}

TEST(TunnelStatusTest, AddressTakesTheFirstFieldThatIsKnown) {
  const struct {
    std::string conn_addr, addr, conn_host, ip;
    int remote, port;
    std::string want;
  } cases[] = {
      {"a.example:1", "b.example:2", "h", "1.2.3.4", 5, 6, "a.example:1"},
      {"", "b.example:2", "h", "1.2.3.4", 5, 6, "b.example:2"},
      {"", "", "h.example", "1.2.3.4", 5, 6, "h.example:5"},
      {"", "", "h.example", "1.2.3.4", 0, 6, "1.2.3.4:6"},  // a host needs the remote port
      {"", "", "", "1.2.3.4", 5, 6, "1.2.3.4:5"},
      {"", "", "", "::1", 0, 6, "::1:6"},  // no brackets
      {"", "", "", "1.2.3.4", 0, 0, ""},
      {"", "", "h.example", "", 0, 6, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunnelAddress(c.conn_addr, c.addr, c.conn_host, c.ip, c.remote, c.port), c.want)
        << c.want;
  }
  api::TunnelInfo t{.ip = "9.9.9.9", .port = 25565};
  EXPECT_EQ(tunnelInfoAddress(&t), "9.9.9.9:25565");
  EXPECT_EQ(tunnelInfoAddress(nullptr), "");
}

TEST(TunnelStatusTest, MergeTakesWhatTheSourceKnowsButNeverItsLocalHost) {
  std::optional<api::TunnelInfo> dst = api::TunnelInfo{.connection_host = "edge.example",
                                                       .remote_port = 41000,
                                                       .local_host = "127.0.0.1",
                                                       .status = "pending"};
  std::optional<api::TunnelInfo> src =
      api::TunnelInfo{.tunnel_id = "tun-9",
                      .connection_host = "",
                      .remote_port = 0,
                      .local_port = 25565,
                      .local_host = "10.0.0.5",
                      .status = "active",
                      .extra_ports = {api::FarwireExtraPort{.id = "ep1"}}};
  mergeTunnelInfo(dst, src);
  EXPECT_EQ(dst->connection_host, "edge.example");
  EXPECT_EQ(dst->remote_port.Int(), 41000);
  EXPECT_EQ(dst->local_host, "127.0.0.1");
  EXPECT_EQ(dst->tunnel_id, "tun-9");
  EXPECT_EQ(dst->local_port.Int(), 25565);
  EXPECT_EQ(dst->status, "active");
  ASSERT_EQ(dst->extra_ports.size(), 1u);

  std::optional<api::TunnelInfo> none;
  EXPECT_EQ(mergeTunnelInfo(none, src)->tunnel_id, "tun-9");
  EXPECT_EQ(mergeTunnelInfo(dst, std::nullopt)->tunnel_id, "tun-9");
}

TEST(TunnelStatusTest, ServerTunnelReplyBecomesARecord) {
  EXPECT_FALSE(serverTunnelRespInfo(nullptr).has_value());
  api::ServerTunnelResp r;
  r.farwire_id = "fw-3";
  r.status = "pending";
  r.error = "quota";
  r.message = "ignored";
  auto t = serverTunnelRespInfo(&r);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->id, "fw-3");
  EXPECT_EQ(t->status_error, "quota");
  r.tunnel_id = "tun-3";
  r.error = "";
  EXPECT_EQ(serverTunnelRespInfo(&r)->id, "tun-3");
  EXPECT_EQ(serverTunnelRespInfo(&r)->status_error, "ignored");
}

TEST(TunnelStatusTest, ActivationErrorAndStartBlockers) {
  testing::FakeLocale loc;
  api::TunnelInfo failed{.status = " failed ", .status_error = " quota "};
  EXPECT_EQ(tunnelActivationErr(loc, "Tunnel", &failed),
            "Tunnel failed to activate (status: failed): quota");
  EXPECT_EQ(tunnelActivationErr(loc, "Tunnel", nullptr),
            "Tunnel failed to activate (status: unknown).");

  const struct {
    std::string name;
    std::function<void(api::TunnelInfo&)> edit;
    std::string want;
    std::string control_host = "node-1.example";
  } cases[] = {
      {"ready", [](auto&) {}, ""},
      {"no ids", [](auto& t) { t.tunnel_id = ""; },
       "Tunnel exists, but the API did not return a tunnel id."},
      {"farwire id is enough",
       [](auto& t) {
         t.tunnel_id = "";
         t.farwire_id = "fw";
       },
       ""},
      {"not active", [](auto& t) { t.status = "starting"; },
       "Tunnel failed to activate (status: starting)."},
      {"no address", [](auto& t) { t.connection_address = ""; },
       "Tunnel exists, but the public address is not ready yet."},
      {"control host from the ip",
       [](auto& t) {
         t.control_host = " ";
         t.ip = " 203.0.113.7 ";
       },
       "", "203.0.113.7"},
      {"no control host at all", [](auto& t) { t.control_host = ""; },
       "Tunnel exists, but the control host is not ready yet.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ready();
    c.edit(t);
    EXPECT_EQ(farwireTunnelStartBlocker(loc, &t), c.want);
    if (c.want.empty() || c.name == "no control host at all") {
      EXPECT_EQ(t.control_host, c.control_host);
    }
  }
  EXPECT_EQ(farwireTunnelStartBlocker(loc, nullptr),
            "Tunnel exists, but the API did not return tunnel details.");
}

TEST(TunnelStatusTest, ReplyErrorsAndDefaultPorts) {
  testing::FakeLocale loc;
  api::FarwireStatusResp fw;
  EXPECT_EQ(farwireStatusErr(loc, nullptr), "Request failed.");
  EXPECT_EQ(farwireStatusErr(loc, &fw), "Request failed.");
  fw.message = "not linked";
  EXPECT_EQ(farwireStatusErr(loc, &fw), "not linked");
  api::CreateTunnelResp ct;
  ct.error = "quota reached";
  ct.message = "m";
  EXPECT_EQ(createTunnelErr(loc, &ct), "quota reached");

  const struct {
    std::string type;
    int want;
  } ports[] = {{"ftp", 21},      {"FTP_server", 21},  {"mysql", 3306}, {" mysql_server ", 3306},
               {"webdav", 8080}, {"WebPanel", 18090}, {"rcon", 0},     {"", 0}};
  for (const auto& p : ports) EXPECT_EQ(defaultServiceLocalPort(p.type, 18090), p.want) << p.type;
}

TEST(TunnelStatusTest, ServiceTunnelOfThisDeviceAndItsRecord) {
  std::vector<api::ServiceTunnelInfo> list = {
      {.id = 1, .device_id = "other", .type = "mysql_server"},
      {.id = 2, .device_id = "DEVICE-1", .type = "MySQL_Server"},
      {.id = 3, .device_id = "", .type = "webpanel"},
  };
  EXPECT_EQ(existingServiceTunnel(list, "mysql_server", "device-1")->id.Int(), 2);
  EXPECT_EQ(existingServiceTunnel(list, "webpanel", "device-1")->id.Int(), 3);
  EXPECT_EQ(existingServiceTunnel(list, "ftp_server", "device-1"), nullptr);
  EXPECT_EQ(existingServiceTunnel(list, "mysql_server", "device-2"), nullptr);

  EXPECT_FALSE(serviceTunnelInfo(nullptr).has_value());
  api::ServiceTunnelInfo rec{.id = 0,
                             .device_id = "device-1",
                             .port = 3306,
                             .type = "mysql_server",
                             .control_host = "node",
                             .remote_port = 41000,
                             .local_port = 3307,
                             .local_host = "127.0.0.1",
                             .status = "active"};
  EXPECT_EQ(serviceTunnelInfo(&rec)->id, "0");
  rec.farwire_id = "fw-1";
  EXPECT_EQ(serviceTunnelInfo(&rec)->id, "fw-1");
  rec.tunnel_id = "tun-1";
  auto t = serviceTunnelInfo(&rec);
  EXPECT_EQ(t->id, "tun-1");
  EXPECT_EQ(t->local_host, "127.0.0.1");
  EXPECT_EQ(t->local_port.Int(), 3307);
  EXPECT_EQ(t->remote_port.Int(), 41000);
  EXPECT_EQ(t->status_error, "");
}

// --- Starting connectors ---

class ServiceTunnelsTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 1, .email = "ana@example.com", .password = "pw"});
    client_ =
        testing::TestClient("ana@example.com", api_.IssueToken("ana@example.com"), api_.URL());
    registry_->SetFarwireConnectorFactory(factory_);
    control_ = std::make_shared<host::LocalControl>(procs_, registry_, client_);
  }
  void SetTunnels(base::Json tunnels) {
    api_.UpdateAccount("ana@example.com",
                       [&](kv::testing::FakeAccount& a) { a.service_tunnels = tunnels; });
  }
  static base::Json Tunnel(std::string type, std::string device, int local_port,
                           std::string status = "active") {
    return {{"id", 7},
            {"device_id", device},
            {"tunnel_id", "tun-" + type},
            {"type", type},
            {"connection_address", "eu1.farwire.net:41000"},
            {"control_host", "node-1.example"},
            {"local_port", local_port},
            {"status", status}};
  }
  ServiceTunnelEnv Env() {
    return {.client = client_,
            .procs = procs_,
            .control = control_,
            .locale = locale_,
            .retries = &tasks_,
            .timing = {.every = 20ms, .limit = 4s},
            .notice = [this](const std::string& text) { notices_.push_back(text); }};
  }
  // The ports the tunnel client was asked to start, by key.
  std::map<std::string, int> Started() const {
    std::map<std::string, int> out;
    for (const auto& s : factory_->Starts()) out[s.request.key] = s.request.local_port;
    return out;
  }

  kv::testing::FakeAccountAPI api_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<kv::testing::FakeTunnelFactory> factory_ =
      std::make_shared<kv::testing::FakeTunnelFactory>();
  std::shared_ptr<local::Manager> procs_ = std::make_shared<local::Manager>(
      local::Manager::Options{.store = std::make_shared<session::Store>()});
  std::shared_ptr<tunnel::Registry> registry_ = std::make_shared<tunnel::Registry>(procs_);
  std::shared_ptr<host::ServerControl> control_;
  std::shared_ptr<Locale> locale_ = std::make_shared<testing::FakeLocale>();
  std::vector<std::string> notices_;  // told from the calling thread only
  base::TaskGroup tasks_;             // first to go: its retries use everything above
};

TEST_F(ServiceTunnelsTest, ConnectorStartSaysHowItWent) {
  testing::FakeLocale loc;
  auto t = ready();
  EXPECT_EQ(startFarwireConnector(loc, *control_, "service:mysql_server", nullptr, 3306, "tcp", {}),
            "local connector pending: missing tunnel details");
  t.status = "pending";
  EXPECT_EQ(startFarwireConnector(loc, *control_, "service:mysql_server", &t, 3306, "tcp", {}),
            "local connector pending: Tunnel failed to activate (status: pending).");
  t.status = "active";
  factory_->FailNextStart("dial tcp: connection refused");
  EXPECT_EQ(startFarwireConnector(loc, *control_, "service:mysql_server", &t, 3306, "tcp", {}),
            "local connector pending: dial tcp: connection refused");
  EXPECT_EQ(startFarwireConnector(loc, *control_, "service:mysql_server", &t, 3306, "tcp", {}),
            "local connector active");
  EXPECT_TRUE(registry_->HasFarwireTunnel("service:mysql_server"));
}

TEST_F(ServiceTunnelsTest, AutoStartTakesThisDevicesTunnelsWithTheirPorts) {
  SetTunnels(base::Json::array({
      Tunnel("mysql_server", "other-device", 3306),
      Tunnel("ftp_server", "", 0),
      // Made when the panel was on another port: the panel's port now counts.
      Tunnel("webpanel", "Device-1", 8085),
      Tunnel("rcon", "device-1", 0),
      Tunnel("webdav", "device-1", 8080),
  }));
  autoStartServiceTunnels(Context::Background(), Env());
  EXPECT_EQ(Started(),
            (std::map<std::string, int>{
                {"service:ftp_server", 21}, {"service:webpanel", 8090}, {"service:webdav", 8080}}));
  for (const auto& s : factory_->Starts()) EXPECT_EQ(s.request.protocol, "tcp");
  EXPECT_EQ(tasks_.Running(), 0u);
  EXPECT_TRUE(notices_.empty());
}

TEST_F(ServiceTunnelsTest, AutoStartPublishesOnlyThisPCsOwnPortOfEachService) {
  // The record names the local port; only the port this PC's service really uses is published,
  // never another program's port that the account's record points at.
  api_.UpdateAccount("ana@example.com",
                     [](kv::testing::FakeAccount& a) { a.settings["mysql_port"] = 3307; });
  SetTunnels(base::Json::array({
      Tunnel("mysql_server", "", 3307),
      Tunnel("webdav", "", 22),
      Tunnel("ftp_server", "", 3389),
      Tunnel("rcon", "", 25575),
  }));
  autoStartServiceTunnels(Context::Background(), Env());
  EXPECT_EQ(Started(), (std::map<std::string, int>{{"service:mysql_server", 3307}}));
  ASSERT_EQ(notices_.size(), 3u);
  EXPECT_EQ(notices_[0],
            "The webdav tunnel was not started: it forwards to port 22, which is not this PC's "
            "webdav port. Recreate it in global settings.");
  EXPECT_NE(notices_[2].find("port 25575"), std::string::npos);

  // The setting moves on: the old record no longer matches, nor a record of the default port.
  api_.UpdateAccount("ana@example.com",
                     [](kv::testing::FakeAccount& a) { a.settings["mysql_port"] = 3310; });
  notices_.clear();
  SetTunnels(base::Json::array({Tunnel("mysql", "", 3306)}));
  autoStartServiceTunnels(Context::Background(), Env());
  EXPECT_EQ(factory_->Starts().size(), 1u);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_NE(notices_[0].find("port 3306"), std::string::npos);
}

TEST_F(ServiceTunnelsTest, TheMySQLPortOfThisPCsServiceSettingsCounts) {
  // The web panel's service settings keep this PC's own MySQL port beside the account's:
  // a tunnel made toward it is published, one toward the account's port is not.
  api_.UpdateAccount("ana@example.com",
                     [](kv::testing::FakeAccount& a) { a.settings["mysql_port"] = 3307; });
  ASSERT_TRUE(client_->Store()->SetPrefs(
      {{host::MysqlTunnelPortPreference(1, client_->DeviceID()), "3310"}}));
  host::Host host(client_, procs_, {.tunnels = registry_, .control = control_});
  auto env = Env();
  env.host = &host;
  const struct {
    int local_port;
    bool started;
  } rows[] = {{3310, true}, {0, true}, {3307, false}, {3306, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.local_port);
    registry_->StopFarwireTunnels();
    notices_.clear();
    SetTunnels(base::Json::array({Tunnel("mysql_server", "", row.local_port)}));
    const size_t before = factory_->Starts().size();
    autoStartServiceTunnels(Context::Background(), env);
    ASSERT_EQ(factory_->Starts().size(), before + (row.started ? 1 : 0));
    if (row.started) {
      EXPECT_EQ(factory_->Starts().back().request.local_port, 3310);
      EXPECT_TRUE(notices_.empty());
    } else {
      ASSERT_EQ(notices_.size(), 1u);
      EXPECT_NE(notices_[0].find("port " + std::to_string(row.local_port)), std::string::npos);
    }
  }
}

TEST_F(ServiceTunnelsTest, ClientModeLeavesTheTunnelsToTheDaemon) {
  SetTunnels(base::Json::array({Tunnel("webpanel", "", 8090)}));
  procs_->SetExternallyOwned(true);
  autoStartServiceTunnels(Context::Background(), Env());
  EXPECT_TRUE(factory_->Starts().empty());
  EXPECT_EQ(api_.Count("GET /api/v1/tunnels/services"), 0);
}

TEST_F(ServiceTunnelsTest, StartingAgainReplacesTheConnectorUnderItsKey) {
  // Every return to the list starts the tunnels again: one connector per key stays.
  SetTunnels(base::Json::array({Tunnel("webpanel", "", 8090), Tunnel("mysql_server", "", 3306)}));
  autoStartServiceTunnels(Context::Background(), Env());
  autoStartServiceTunnels(Context::Background(), Env());
  auto starts = factory_->Starts();
  ASSERT_EQ(starts.size(), 4u);
  int live = 0;
  for (const auto& s : starts) {
    for (const auto& c : s.connectors) live += c->Stops() == 0 ? 1 : 0;
  }
  EXPECT_EQ(live, 2);
  int registered = 0;
  registry_->WithFarwireTunnels([&](tunnel::FarwireTunnels& t) {
    for (const auto& [key, conns] : t) registered += static_cast<int>(conns.size());
  });
  EXPECT_EQ(registered, 2);
}

TEST_F(ServiceTunnelsTest, ATunnelNotReadyIsRetriedUntilItIsOrCannotBe) {
  SetTunnels(base::Json::array({Tunnel("webpanel", "", 8090, "provisioning"),
                                Tunnel("mysql_server", "", 3306, "pending"),
                                Tunnel("ftp_server", "", 21, "creating")}));
  autoStartServiceTunnels(Context::Background(), Env());
  EXPECT_TRUE(factory_->Starts().empty());
  EXPECT_EQ(tasks_.Running(), 3u);

  // The web panel's comes up, MySQL's fails, FTP's stays pending until the limit.
  const int before = api_.Count("GET /api/v1/tunnels/services");
  ASSERT_TRUE(WaitUntil([&] { return api_.Count("GET /api/v1/tunnels/services") > before + 3; }));
  SetTunnels(base::Json::array({Tunnel("webpanel", "", 8090, "active"),
                                Tunnel("mysql_server", "", 3306, "failed"),
                                Tunnel("ftp_server", "", 21, "creating")}));
  ASSERT_TRUE(WaitUntil([&] { return tasks_.Running() == 1; }));
  EXPECT_EQ(Started(), (std::map<std::string, int>{{"service:webpanel", 8090}}));
  ASSERT_TRUE(WaitUntil([&] { return tasks_.Running() == 0; }));
  EXPECT_EQ(Started(), (std::map<std::string, int>{{"service:webpanel", 8090}}));
}

TEST_F(ServiceTunnelsTest, ARetryEndsWhenTheTunnelIsGoneOrTheUIEnds) {
  SetTunnels(base::Json::array());
  retryFarwireServiceConnector(Context::Background(), *client_, *control_, *locale_, "webpanel",
                               "service:webpanel", 8090, {.every = 1ms, .limit = 10s});
  EXPECT_EQ(api_.Count("GET /api/v1/tunnels/services"), 1);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  retryFarwireServiceConnector(ctx, *client_, *control_, *locale_, "webpanel", "service:webpanel",
                               8090, {.every = 1h, .limit = 10h});
  EXPECT_EQ(api_.Count("GET /api/v1/tunnels/services"), 1);
}

// --- Waiting for a server tunnel ---

// Minutes of waiting run at once: every sleep moves this clock on.
struct SteppedClock {
  std::shared_ptr<kv::testing::ManualClock> clock = kv::testing::NewManualClock();
  int sleeps = 0;
  WaitClock Clock() {
    return {.clock = clock, .sleep = [this](const Context& ctx, std::chrono::milliseconds d) {
              if (ctx.Done()) return false;
              clock->Advance(d);
              ++sleeps;
              return true;
            }};
  }
};

class ServerTunnelWaitTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 1, .email = "ana@example.com", .password = "pw"});
    client_ =
        testing::TestClient("ana@example.com", api_.IssueToken("ana@example.com"), api_.URL());
  }
  // The account's tunnel of server 5 with `status`, then `steps` read by read.
  void Script(std::string status, std::vector<base::Json> steps) {
    api_.UpdateAccount("ana@example.com", [&](kv::testing::FakeAccount& a) {
      a.server_tunnels[5] = {{"tunnel_id", "tun-5"},
                             {"status", status},
                             {"connection_address", "play.example.net:45"}};
      a.server_tunnel_steps[5] = steps;
    });
  }
  static std::vector<base::Json> Pending(int n, std::string status = "pending") {
    return std::vector<base::Json>(n, base::Json{{"status", status}});
  }
  std::optional<api::TunnelInfo> Wait(std::optional<api::TunnelInfo> record,
                                      const Context& ctx = Context::Background()) {
    return waitServerTunnelReady(
        ctx, loc_, *client_, 5, "server", std::move(record), 300s, [this] { ++notices_; },
        clock_.Clock());
  }
  static api::TunnelInfo Created(std::string status = "pending") {
    return {.tunnel_id = "tun-5", .status = std::move(status)};
  }
  int Reads() const { return api_.Count("GET /api/v1/tunnels"); }

  kv::testing::FakeAccountAPI api_;
  std::shared_ptr<api::Client> client_;
  testing::FakeLocale loc_;
  SteppedClock clock_;
  int notices_ = 0;
};

TEST_F(ServerTunnelWaitTest, APendingTunnelIsReadEveryThreeSecondsUntilActive) {
  auto steps = Pending(2);
  steps.push_back({{"status", "active"}, {"control_host", "node-1.example"}});
  Script("pending", steps);
  auto t = Wait(Created());
  ASSERT_TRUE(t);
  EXPECT_TRUE(farwireTunnelActive(&*t));
  EXPECT_EQ(t->control_host, "node-1.example");
  EXPECT_EQ(t->connection_address, "play.example.net:45");
  EXPECT_EQ(Reads(), 3);
  EXPECT_EQ(clock_.sleeps, 3);
  EXPECT_EQ(notices_, 0);
}

TEST_F(ServerTunnelWaitTest, TheWaitingNoticeComesOnceAfterAMinute) {
  // Pending for two minutes (40 reads), then active.
  auto steps = Pending(39);
  steps.push_back({{"status", "active"}});
  Script("provisioning", steps);
  auto t = Wait(Created());
  EXPECT_TRUE(farwireTunnelActive(&*t));
  EXPECT_EQ(Reads(), 40);
  EXPECT_EQ(notices_, 1);
}

TEST_F(ServerTunnelWaitTest, FiveMinutesPendingEndsInATimeOutOfTheRecord) {
  Script("", {});
  auto t = Wait(Created(""));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, "starting");
  EXPECT_EQ(tunnelActivationErr(loc_, "Tunnel", &*t),
            "Tunnel failed to activate (status: starting): Timed out waiting for server to become "
            "active.");
  EXPECT_EQ(Reads(), 100);
  EXPECT_EQ(notices_, 1);
}

TEST_F(ServerTunnelWaitTest, AStatusThatWillNotTurnActiveEndsTheWaitAtOnce) {
  for (std::string status : {"error", "failed", " Suspended "}) {
    auto t = Wait(Created(status));
    EXPECT_EQ(t->status, status);
  }
  EXPECT_EQ(Reads(), 0);
  // The account says so on a later read.
  Script("pending", {{{"status", "banned"}, {"error", "abuse"}}});
  auto t = Wait(Created());
  EXPECT_EQ(t->status, "banned");
  EXPECT_EQ(t->status_error, "abuse");
  EXPECT_EQ(Reads(), 1);
}

TEST_F(ServerTunnelWaitTest, FailedReadsAreNotedAndTheWaitGoesOn) {
  Script("pending", {{{"status", "active"}}});
  api_.FailNext("GET /api/v1/tunnels", 2, 502, R"({"error":"bad gateway"})");
  auto t = Wait(Created());
  EXPECT_TRUE(farwireTunnelActive(&*t));
  EXPECT_EQ(Reads(), 3);

  // The failure's reason stays on the record when the account then gives up on the tunnel.
  Script("pending", {{{"status", "failed"}}});
  api_.FailNext("GET /api/v1/tunnels", 1, 500, R"({"message":"down for maintenance"})");
  t = Wait(Created());
  EXPECT_EQ(t->status, "failed");
  EXPECT_EQ(tunnelActivationErr(loc_, "Tunnel", &*t),
            "Tunnel failed to activate (status: failed): down for maintenance");
}

TEST_F(ServerTunnelWaitTest, AnEndedUIStopsTheWait) {
  Script("pending", {});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto t = Wait(Created(), ctx);
  EXPECT_EQ(t->status, "pending");
  EXPECT_EQ(Reads(), 0);
}

}  // namespace
}  // namespace kv::tui
