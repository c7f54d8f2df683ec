// The daemon's service tunnels and the control channel's tunnel actions, against the fake
// account API and a recording stand-in for the tunnel client.
#include <gtest/gtest.h>

#include <mutex>

#include "base/crypto.h"
#include "base/json.h"
#include "host/control.h"
#include "host/host_fixture.h"
#include "net/http_client.h"
#include "service/control.h"
#include "support/fake_tunnels.h"
#include "support/status_text.h"

namespace kv::host {

using kv::testing::ErrorOf;
using kv::testing::FakeAccount;
using kv::testing::FakeResponse;
using kv::testing::FakeTunnelFactory;
using testing::kOwner;
using testing::kThisDevice;
using testing::WaitUntil;
using namespace std::chrono_literals;

namespace {

// The port of the web panel of this process.
constexpr int kPanelPort = 8123;

// A service tunnel as the account API lists it.
base::Json serviceTunnel(std::int64_t id, const std::string& type, const std::string& device,
                         std::int64_t local_port = 0, const std::string& status = "active") {
  // The host and the secrets are derived from the id, so id 4 gives tun-4, node-4.example and
  // ctl-4, and a recorded start shows which record it came from. The record says udp, which sets
  // it apart from the tcp that start requests carry.
  return {{"id", id},
          {"device_id", device},
          {"tunnel_id", "tun-" + std::to_string(id)},
          {"type", type},
          {"status", status},
          {"ip", "203.0.113.9"},
          {"control_host", "node-" + std::to_string(id) + ".example"},
          {"control_token", "ctl-" + std::to_string(id)},
          {"local_port", local_port},
          {"protocol", "udp"}};
}

}  // namespace

// Reaches the private restore pass and scoped start of the restorer.
class DaemonTunnelsTest : public testing::HostTest {
 protected:
  // The base fixture must come first, since host_, registry_ and api_ are used right after it. The
  // control channel comes last, when the panel port, the tunnel factory and the settings route are
  // in place.
  void SetUp() override {
    HostTest::SetUp();
    host_->SetPanelPort([] { return kPanelPort; });
    registry_->SetFarwireConnectorFactory(factory_);
    // The route reads the fields when a request arrives, so a later SetSettings shows up in the
    // next answer without a new route. Body and status are read under one lock, so a request can't
    // pair a new body with an old status.
    api_.Http().Route("GET /api/v1/settings", [this](net::Request&) {
      std::lock_guard lk(settings_mu_);
      return FakeResponse::Json(settings_, settings_status_);
    });
    auto stop = service::StartControl(ControlHandler(*host_, [] { return true; }), nullptr);
    ASSERT_TRUE(stop.has_value()) << stop.error().What();
    stop_control_ = std::move(*stop);
  }
  void TearDown() override {
    // The function is empty when SetUp failed before storing it, and calling it then would throw.
    // The channel ends before the base fixture goes down because its handler was built on host_.
    if (stop_control_) (void)stop_control_();
    testing::HostTest::TearDown();
  }

  // This replaces the whole list; tunnels from an earlier call are gone unless they are passed
  // again.
  void SetServiceTunnels(base::Json tunnels) {
    api_.UpdateAccount(kOwner, [&](FakeAccount& a) { a.service_tunnels = tunnels; });
  }
  void SetSettings(base::Json body, int status = 200) {
    std::lock_guard lk(settings_mu_);
    settings_ = std::move(body);
    settings_status_ = status;
  }
  // A tunnel action as a terminal UI in client mode sends it.
  std::string Act(const std::string& action, const std::string& arg, int server_id = 0) {
    // An empty string means success. Refusals come back with the prefix "daemon: ", which the
    // direct calls through ScopedStart don't have.
    return ErrorOf(service::ControlAction(kOwner, server_id, action, arg));
  }
  // Gives -1 when the key was not started, so that a missing start can't be taken for a start with
  // port 0.
  int LocalPortOf(const std::string& key) {
    auto s = factory_->LastStart(key);
    return s ? s->request.local_port : -1;
  }

  // Runs a single pass on the calling thread, so starts can be counted as soon as it returns. The
  // wrappers live in the fixture because each TEST_F body is a derived class, and friendship is
  // not inherited.
  void RestoreOnce() { host_->Tunnels().restoreDaemonTunnelsOnce(Context::Background()); }
  Status ScopedStart(const std::string& key, bool scoped,
                     const TunnelRestorer::StartRunner& runner = nullptr) {
    return host_->Tunnels().restoreServiceTunnelScoped(Context::Background(), key, scoped, runner);
  }
  // Returns the callable and not its result; the account is asked when the test calls it. With
  // `scoped` set, a record with an empty device id does not count.
  tunnel::FarwireRefresh Refresh(const std::string& key, bool scoped) {
    return host_->Tunnels().serviceTunnelRefresh(key, scoped);
  }

  // Lets the panel's account client probe until its state is `want`; a degraded state comes
  // from a 503 of the account API's profile route.
  void SetConnectivity(api::ConnState want) {
    // One failure is queued for one probe, so the next probe gets a normal answer again and can
    // bring the state back to online.
    if (want == api::ConnDegraded) api_.FailNext("GET /api/v1/me", 1, 503);
    EXPECT_EQ(client_->RefreshConnectivity(Context::Background()), want);
  }

  std::shared_ptr<FakeTunnelFactory> factory_ = std::make_shared<FakeTunnelFactory>();
  service::ControlStop stop_control_;
  std::mutex settings_mu_;
  // A mysql_port of 0 means that the account sets none, and the mysql service then falls back to
  // 3306.
  base::Json settings_ = {{"settings", {{"ftp_port", 21}, {"mysql_port", 0}}}};
  int settings_status_ = 200;
};

namespace {

// The table also pins the order of the checks. The key is judged before the action name:
// tunnel-bogus with "webpanel" is an invalid key, with "service:webpanel" an unknown action. An
// extra-port action goes from the JSON to the server id, then to the host's own servers, and asks
// for the account's tunnel last. The JSON field is taken as "Key" or "key".
TEST_F(DaemonTunnelsTest, TunnelActionsRefuseInTheirOwnWords) {
  struct Case {
    std::string action, arg, want;
  } cases[] = {
      {"tunnel-start", "server:abc", "daemon: invalid server"},
      {"tunnel-start", "server:0", "daemon: invalid server"},
      {"tunnel-start", "server:-4", "daemon: invalid server"},
      {"tunnel-start", "Server:11", "daemon: invalid tunnel key"},
      {"tunnel-start", "", "daemon: invalid tunnel key"},
      {"tunnel-stop", "game:1", "daemon: invalid tunnel key"},
      {"tunnel-status", "webpanel", "daemon: invalid tunnel key"},
      {"tunnel-bogus", "service:webpanel", "daemon: unknown tunnel action"},
      {"tunnel-bogus", "webpanel", "daemon: invalid tunnel key"},
      {"tunnel-status", "service:webpanel", "daemon: connector is not running"},
      {"tunnel-start", "server:13", "daemon: server is not available on this host"},
      {"tunnel-start", "server:99", "daemon: server is not available on this host"},
      {"tunnel-start", "service:ftp", "daemon: service tunnel is not registered to this host"},
      {"tunnel-extra-start", "{not json", "daemon: invalid extra port"},
      {"tunnel-extra-stop", R"({"Key":"service:webpanel"})", "daemon: invalid extra port"},
      {"tunnel-extra-start", R"({"Key":7})", "daemon: invalid extra port"},
      {"tunnel-extra-start", R"({"Key":"server:x"})", "daemon: invalid server"},
      {"tunnel-extra-stop", R"({"key":"server:13","port":{"id":"ep1"}})",
       "daemon: server is not on this host"},
      {"tunnel-extra-start", R"({"Key":"server:99"})", "daemon: server is not on this host"},
      // The account has no tunnel for the server.
      {"tunnel-extra-start", R"({"Key":"server:11","Port":{"id":"ep1","local_port":1}})",
       "daemon: control host is not ready yet"},
  };
  for (const auto& c : cases) EXPECT_EQ(Act(c.action, c.arg), c.want) << c.action << " " << c.arg;
  // Server 11 passes the host check, so the queued 500 hits the tunnel lookup itself. A lookup
  // that fails has its own message, apart from one that succeeds and finds no tunnel.
  api_.FailNext("GET /api/v1/tunnels", 1, 500);
  EXPECT_EQ(Act("tunnel-extra-start", R"({"Key":"server:11","Port":{"id":"ep1"}})"),
            "daemon: could not load server tunnel");
  // The server id of a tunnel action is not looked at.
  EXPECT_EQ(Act("tunnel-status", "service:webpanel", 77), "daemon: connector is not running");
  // A refusal must come before the connector factory is reached, whatever its reason.
  EXPECT_TRUE(factory_->Starts().empty());
}

TEST_F(DaemonTunnelsTest, EachServiceConnectsToItsOwnLocalPort) {
  // The panel ignores the 1234 of its record and uses 8123, the port this process really serves.
  // Elsewhere a port in the record is used, as with custom and 5000, and 0 falls back to the port
  // of the service, as with webdav and 8080. Record 4 names no device and still starts, because an
  // explicit start is not scoped.
  SetServiceTunnels({
      serviceTunnel(1, "webpanel", kThisDevice, 1234),
      serviceTunnel(2, "webdav", kThisDevice, 0),
      serviceTunnel(3, "ftp", kThisDevice, 0),
      serviceTunnel(4, "ftp_server", "", 0),
      serviceTunnel(5, "mysql", kThisDevice, 0),
      serviceTunnel(6, "mysql_server", kThisDevice, 3306),
      serviceTunnel(7, "custom", kThisDevice, 5000),
      serviceTunnel(8, "webdav", kThisDevice, 9000),
  });
  struct Case {
    std::string key;
    int port;
  } cases[] = {
      {"service:webpanel", kPanelPort}, {"service:webdav", 8080}, {"service:ftp", 21},
      {"service:ftp_server", 21},       {"service:mysql", 3306},  {"service:mysql_server", 3306},
      {"service:custom", 5000},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Act("tunnel-start", c.key), "") << c.key;
    EXPECT_EQ(LocalPortOf(c.key), c.port) << c.key;
    auto s = factory_->LastStart(c.key);
    // The records say udp, but the connector to the local service is requested as tcp.
    EXPECT_EQ(s->request.protocol, "tcp") << c.key;
    EXPECT_TRUE(static_cast<bool>(s->request.refresh)) << c.key;
  }
  // Of two tunnels under one key the first in list order counts.
  EXPECT_EQ(factory_->LastStart("service:webdav")->request.record.id, "2");

  // A type without a default port and a port of 0 cannot be started.
  SetServiceTunnels({serviceTunnel(9, "custom", kThisDevice, 0)});
  // The stop is needed: a key that is still running answers a start with success and its record
  // isn't looked at, so the bad port would go unnoticed.
  ASSERT_EQ(Act("tunnel-stop", "service:custom"), "");
  EXPECT_EQ(Act("tunnel-start", "service:custom"), "daemon: invalid local port");
}

TEST_F(DaemonTunnelsTest, TheMysqlServiceMustUseTheHostsMysqlPort) {
  // The settings give no MySQL port, so the host's port is 3306. The record's 3307 differs from
  // it, and the start is refused instead of connecting to a port the host doesn't use.
  SetServiceTunnels({serviceTunnel(5, "mysql", kThisDevice, 3307)});
  EXPECT_EQ(Act("tunnel-start", "service:mysql"),
            "daemon: service tunnel uses a different local port; recreate service access before "
            "reconnecting");
  EXPECT_FALSE(factory_->LastStart("service:mysql"));

  // The account's port, then this user's preference on this device, win over the default.
  SetSettings({{"settings", {{"mysql_port", 3307}}}});
  // Same record as before, but now the host's port is 3307 as well, so the two agree.
  ASSERT_EQ(Act("tunnel-start", "service:mysql"), "");
  EXPECT_EQ(LocalPortOf("service:mysql"), 3307);

  // The preference name ends in the lower-case hex SHA-256 of "user id/device id", so another user
  // or another device has a separate entry. The text must match the host's own byte for byte, or
  // the preference is not found.
  std::string pref =
      "fw_mysql_local_port_" + base::HexLower(base::Sha256(std::to_string(testing::kOwnerID) + "/" +
                                                           std::string(kThisDevice)));
  ASSERT_TRUE(store_->SetPrefs({{pref, "3320"}}));
  // The record's port goes back to 0 so that there is nothing to compare; a 3307 left here would
  // clash with the preferred 3320.
  SetServiceTunnels({serviceTunnel(5, "mysql", kThisDevice, 0)});
  ASSERT_EQ(Act("tunnel-stop", "service:mysql"), "");
  ASSERT_EQ(Act("tunnel-start", "service:mysql"), "");
  EXPECT_EQ(LocalPortOf("service:mysql"), 3320);

  struct Case {
    base::Json settings;
    int status;
    std::string want;
  } failures[] = {
      {{{"error", "down"}}, 500, "daemon: Could not load host service settings. Please retry."},
      {base::Json::object(), 200, "daemon: Could not load host service settings. Please retry."},
  };
  // A blank preference no longer decides the port, so the starts below depend on what the settings
  // route answers.
  ASSERT_TRUE(store_->SetPrefs({{pref, ""}}));
  for (const auto& f : failures) {
    SetSettings(f.settings, f.status);
    // In the second round nothing is running, since the start before it failed. Stopping such a
    // key is still a success.
    ASSERT_EQ(Act("tunnel-stop", "service:mysql"), "");
    EXPECT_EQ(Act("tunnel-start", "service:mysql"), f.want);
  }
  // 70000 is above 65535, the highest TCP port. It is refused with its own message and not
  // replaced by the default.
  SetSettings({{"settings", {{"mysql_port", 70000}}}});
  EXPECT_EQ(Act("tunnel-start", "service:mysql"), "daemon: Invalid host MySQL port.");
}

TEST_F(DaemonTunnelsTest, TheConnectorRecordIsTheServiceTunnelWithoutItsDevice) {
  // The device is written in capitals here, and the start still takes the record as this host's.
  auto t = serviceTunnel(41, "webdav", "DEV-THIS", 8443);
  t.update({{"farwire_id", "fw-41"},
            {"region", "eu"},
            {"connection_address", "eu.example:41000"},
            {"address", "eu.example"},
            {"connection_host", "eu.example"},
            {"remote_port", 41000},
            {"local_host", "127.0.0.1"},
            {"port", 41000},
            {"extra_ports", {{{"id", "ep1"}, {"local_port", 8444}, {"remote_port", 41001}}}}});
  SetServiceTunnels({t});
  ASSERT_EQ(Act("tunnel-start", "service:webdav"), "");
  // The numeric id 41 turns into the string "41" and device_id is left out. The record keeps its
  // udp although the request around it says tcp.
  auto got = api::ToJson(factory_->LastStart("service:webdav")->request.record);
  base::OrderedJson want = {
      {"id", "41"},
      {"tunnel_id", "tun-41"},
      {"farwire_id", "fw-41"},
      {"type", "webdav"},
      {"ip", "203.0.113.9"},
      {"region", "eu"},
      {"connection_address", "eu.example:41000"},
      {"address", "eu.example"},
      {"connection_host", "eu.example"},
      {"control_host", "node-41.example"},
      {"control_token", "ctl-41"},
      {"remote_port", 41000},
      {"local_port", 8443},
      {"local_host", "127.0.0.1"},
      {"port", 41000},
      {"protocol", "udp"},
      {"status", "active"},
      {"extra_ports", {{{"id", "ep1"}, {"local_port", 8444}, {"remote_port", 41001}}}},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(LocalPortOf("service:webdav"), 8443);
}

TEST_F(DaemonTunnelsTest, ActiveAndOnThisDeviceOrNoStart) {
  // A record for another device is passed over and the search goes on, so webdav ends up with id
  // 3. Its "ACTIVE" is good enough for an explicit start, while "pending" gets a message of its
  // own.
  SetServiceTunnels({
      serviceTunnel(1, "ftp", kThisDevice, 0, "pending"),
      serviceTunnel(2, "webdav", "dev-other", 0),
      serviceTunnel(3, "webdav", "DEV-THIS", 0, "ACTIVE"),
  });
  EXPECT_EQ(Act("tunnel-start", "service:ftp"), "daemon: service tunnel is not active yet");
  ASSERT_EQ(Act("tunnel-start", "service:webdav"), "");
  EXPECT_EQ(factory_->LastStart("service:webdav")->request.record.id, "3");
  // The failure is queued before the stop and used up by the start after it. The factory's text
  // must reach the caller unchanged behind the prefix.
  factory_->FailNextStart("dial tcp node-3.example: connection refused");
  ASSERT_EQ(Act("tunnel-stop", "service:webdav"), "");
  EXPECT_EQ(Act("tunnel-start", "service:webdav"),
            "daemon: dial tcp node-3.example: connection refused");
}

TEST_F(DaemonTunnelsTest, TheLoopRestoresWhatBelongsHereButAScopedStartNeedsTheDevice) {
  // Two of the five are restored: the one without a device and the active ftp. The others drop out
  // for another device, a pending status and a status that isn't spelled exactly "active".
  SetServiceTunnels({
      serviceTunnel(1, "webpanel", "", 0), serviceTunnel(2, "ftp", kThisDevice, 0),
      serviceTunnel(3, "webdav", "dev-other", 0),
      serviceTunnel(4, "mysql", kThisDevice, 0, "pending"),
      serviceTunnel(5, "custom", kThisDevice, 7000, "Active"),  // the loop wants "active"
  });
  RestoreOnce();
  auto starts = factory_->Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].request.key, "service:webpanel");
  EXPECT_EQ(starts[1].request.key, "service:ftp");

  // What runs is left alone.
  RestoreOnce();
  // The count stays at 2 and no connector was stopped, so the second pass neither restarts nor
  // replaces what it finds running.
  EXPECT_EQ(factory_->Starts().size(), 2u);
  EXPECT_EQ(starts[0].connectors[0]->Stops(), 0);

  EXPECT_EQ(ErrorOf(ScopedStart("service:webpanel", true)),
            "service tunnel is not registered to this host");
  // Unlike the loop, a scoped start does not skip a running key: ftp is started again and the
  // count goes from 2 to 3.
  EXPECT_EQ(ErrorOf(ScopedStart("service:ftp", true)), "");
  EXPECT_EQ(factory_->Starts().size(), 3u);
}

TEST_F(DaemonTunnelsTest, TheLoopPassesRightAwayAndEndsWithItsContext) {
  SetServiceTunnels({serviceTunnel(2, "ftp", kThisDevice, 0)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init capture gives the thread its own copy of the context.
  std::jthread loop([this, ctx = ctx] { host_->Tunnels().RestoreDaemonTunnels(ctx); });
  // This must not be an ASSERT: leaving the test here would skip cancel(), and the destructor of
  // the jthread would wait for a loop that was not told to end.
  EXPECT_TRUE(WaitUntil([&] { return factory_->LastStart("service:ftp").has_value(); }));
  cancel();
  // The join is the real check of the ending, as it would hang if the loop ignored its context.
  loop.join();
}

TEST_F(DaemonTunnelsTest, TheLoopWaitsForAnOnlineSignedInHost) {
  SetServiceTunnels({serviceTunnel(2, "ftp", kThisDevice, 0)});
  SetConnectivity(api::ConnDegraded);
  RestoreOnce();
  EXPECT_TRUE(factory_->Starts().empty());

  SetConnectivity(api::ConnOnline);
  RestoreOnce();
  EXPECT_EQ(factory_->Starts().size(), 1u);
  // Without this stop the last pass would find ftp running and leave it alone, and the count would
  // stay at 1 even if the missing session were ignored.
  ASSERT_EQ(Act("tunnel-stop-all", ""), "");

  // Clearing the store is not enough by itself; the host takes over the signed-out state with the
  // sync.
  ASSERT_TRUE(store_->Clear(signed_in_));
  ASSERT_TRUE(host_->SyncHostSession());
  RestoreOnce();
  EXPECT_EQ(factory_->Starts().size(), 1u);
}

TEST_F(DaemonTunnelsTest, ARunningKeyAnswersWithoutTheAccountAndStopsOnRequest) {
  SetServiceTunnels({serviceTunnel(1, "webpanel", kThisDevice, 0)});
  ASSERT_EQ(Act("tunnel-start", "service:webpanel"), "");
  // The server connector is put straight into the registry, past the factory, so it doesn't add to
  // the recorded starts.
  registry_->WithFarwireTunnels([](tunnel::FarwireTunnels& t) {
    t["server:11"] = {std::make_shared<kv::testing::RecordingConnector>("server:11:tcp")};
  });
  // Had either start looked at the account, it would have failed: the service tunnel is gone
  // and server tunnels cannot be brought up here.
  SetServiceTunnels(base::Json::array());
  for (const char* key : {"service:webpanel", "server:11"}) {
    EXPECT_EQ(Act("tunnel-status", key), "") << key;
    EXPECT_EQ(Act("tunnel-start", key), "") << key;
  }
  EXPECT_EQ(factory_->Starts().size(), 1u);

  ASSERT_EQ(Act("tunnel-stop", "service:webpanel"), "");
  EXPECT_EQ(Act("tunnel-status", "service:webpanel"), "daemon: connector is not running");
  // One stop on the connector shows that it was really ended and not merely dropped from the
  // registry.
  EXPECT_EQ(factory_->Starts()[0].connectors[0]->Stops(), 1);

  // The whole set goes with one request that names no server at all.
  auto addr = base::ParseJson(kv::testing::ReadAll(*service::controlPath())).value();
  // Act would send a server id and an argument along, so the request is built by hand. It needs
  // the address and the secret from the control file as well as the account header.
  net::HttpClient::Request req{.method = "POST",
                               .url = addr["url"].get<std::string>() + "/action",
                               .body = R"({"action":"tunnel-stop-all"})"};
  req.headers.emplace("Authorization", "Bearer " + addr["secret"].get<std::string>());
  req.headers.emplace(std::string(service::kAccountHeader), kOwner);
  auto r = net::HttpClient().Do(Context::Background(), req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(registry_->HasFarwireTunnel("server:11"));
}

TEST_F(DaemonTunnelsTest, TheRefreshFollowsTheAccountsRecord) {
  SetServiceTunnels({serviceTunnel(1, "webpanel", kThisDevice, 0)});
  ASSERT_EQ(Act("tunnel-start", "service:webpanel"), "");
  // This is the callable the running connector holds. It reads the account afresh at each call, so
  // one start serves the whole table.
  auto refresh = factory_->LastStart("service:webpanel")->request.refresh;
  ASSERT_TRUE(static_cast<bool>(refresh));

  // `ok` means there is a host to dial, with the ip standing in for an empty control_host. With
  // neither, `ok` and `stop` are both false: the connector can't dial yet but isn't ended. A
  // status other than exactly "active" ends it and becomes the reason, so "Active" stops here
  // although an explicit start accepts "ACTIVE".
  struct Case {
    std::string name;
    std::function<void(base::Json&)> edit;  // on the one service tunnel; null deletes it
    tunnel::FarwireRefreshResult want;
  } cases[] = {
      {"active", [](base::Json&) {}, {.host = "node-1.example", .token = "ctl-1", .ok = true}},
      {"no control host",
       [](base::Json& t) { t["control_host"] = ""; },
       {.host = "203.0.113.9", .token = "ctl-1", .ok = true}},
      {"no host at all",
       [](base::Json& t) {
         t["control_host"] = "";
         t["ip"] = "";
       },
       {.token = "ctl-1"}},
      {"suspended",
       [](base::Json& t) { t["status"] = "suspended"; },
       {.stop = true, .stop_reason = "suspended"}},
      {"not exactly active",
       [](base::Json& t) { t["status"] = "Active"; },
       {.stop = true, .stop_reason = "Active"}},
      {"deleted", nullptr, {.stop = true, .stop_reason = "deleted"}},
  };
  auto same = [](const tunnel::FarwireRefreshResult& a, const tunnel::FarwireRefreshResult& b) {
    return a.connection_host == b.connection_host && a.remote_port == b.remote_port &&
           a.host == b.host && a.token == b.token && a.ok == b.ok && a.stop == b.stop &&
           a.stop_reason == b.stop_reason;
  };
  for (const auto& c : cases) {
    auto t = serviceTunnel(1, "webpanel", kThisDevice, 0);
    if (c.edit) c.edit(t);
    SetServiceTunnels(c.edit ? base::Json::array({t}) : base::Json::array());
    auto got = refresh(Context::Background());
    EXPECT_TRUE(same(got, c.want))
        << c.name << ": host " << got.host << " stop " << got.stop << " reason " << got.stop_reason;
  }

  // A scoped connector passes over tunnels that name no device.
  SetServiceTunnels({serviceTunnel(1, "webpanel", "", 0)});
  // To a scoped refresh the tunnel without a device is the same as a deleted one, while the
  // unscoped refresh still finds it.
  EXPECT_TRUE(same(Refresh("service:webpanel", true)(Context::Background()),
                   {.stop = true, .stop_reason = "deleted"}));
  EXPECT_TRUE(same(Refresh("service:webpanel", false)(Context::Background()),
                   {.host = "node-1.example", .token = "ctl-1", .ok = true}));

  // An account API that refuses to answer changes nothing and ends nothing.
  api_.RevokeTokens();
  // The empty result has neither `ok` nor `stop` set. An empty list would have ended the connector
  // as "deleted"; a refused request must not.
  EXPECT_TRUE(same(refresh(Context::Background()), {}));
}

TEST_F(DaemonTunnelsTest, AScopedStartRunsThroughItsRunnerAndDropsAnOldAccountsData) {
  SetServiceTunnels(
      {serviceTunnel(1, "webpanel", kThisDevice, 0), serviceTunnel(5, "mysql", kThisDevice, 0)});
  int ran = 0;
  // A runner receives the start as a function and decides whether to call it. This one doesn't, so
  // its own error comes back and the factory sees nothing.
  auto refuse = [&](const std::function<Status()>&) -> Status {
    ran++;
    return Fail("context canceled");
  };
  EXPECT_EQ(ErrorOf(ScopedStart("service:webpanel", true, refuse)), "context canceled");
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(factory_->Starts().empty());
  auto pass = [&](const std::function<Status()>& start) { return start(); };
  EXPECT_EQ(ErrorOf(ScopedStart("service:webpanel", true, pass)), "");
  EXPECT_EQ(factory_->Starts().size(), 1u);

  // The host signs in again while the MySQL port is being worked out.
  api_.OnCall("GET /api/v1/me", [this](const net::Request&) {
    session::State again{
        .email = kOwner, .token = api_.IssueToken(kOwner), .device_id = kThisDevice};
    ASSERT_TRUE(store_->Save(again));
    ASSERT_TRUE(client_->ReloadSession());
  });
  EXPECT_EQ(ErrorOf(ScopedStart("service:mysql", true)), "host account changed");
  EXPECT_FALSE(factory_->LastStart("service:mysql"));
}

TEST_F(DaemonTunnelsTest, AClientModeManagerDrivesTheDaemonsExtraPortRelays) {
  api_.UpdateAccount(kOwner, [](FakeAccount& a) {
    // The empty control_host makes the relay fall back to the ip, which is checked below.
    a.server_tunnels[11] = {{"tunnel_id", "tun-11"},
                            {"control_host", ""},
                            {"ip", "203.0.113.11"},
                            {"control_token", "ctl-11"}};
  });
  // The terminal in client mode: its server control hands every action to the daemon.
  DaemonControl tui(ControlChannelOf(client_), nullptr);
  // "both" is split into a tcp and a udp relay, each with the protocol at the end of its link key.
  api::FarwireExtraPort port{
      .id = "ep1", .local_port = 19133, .remote_port = 41000, .protocol = "both"};
  // The client's tunnel id, host and token stay behind: the daemon uses the account's own.
  ASSERT_EQ(ErrorOf(tui.StartExtraPortRelay("server:11", "stale", "stale", "stale", port)), "");
  auto relays = factory_->Relays();
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[0].link_key, "server:11:extra:ep1:tcp");
  EXPECT_EQ(relays[1].link_key, "server:11:extra:ep1:udp");
  EXPECT_EQ(relays[0].tunnel_id, "tun-11");
  EXPECT_EQ(relays[0].control_host, "203.0.113.11");
  EXPECT_EQ(relays[0].control_token, "ctl-11");
  EXPECT_EQ(relays[0].local_port, 19133);
  // Relays count as a tunnel of their server's key, seen from the client as well as in the
  // daemon's registry.
  EXPECT_TRUE(tui.HasFarwireTunnel("server:11"));
  EXPECT_TRUE(registry_->HasFarwireTunnel("server:11"));

  tui.StopExtraPortRelay("server:11", port);
  // One stop for the port must end both of its relays, once each.
  for (const auto& c : factory_->RelayConnectors()) EXPECT_EQ(c->Stops(), 1);
  EXPECT_FALSE(tui.HasFarwireTunnel("server:11"));

  // Server 13 is another device's.
  EXPECT_EQ(ErrorOf(tui.StartExtraPortRelay("server:13", "", "", "", port)),
            "daemon: server is not on this host");
}

}  // namespace
}  // namespace kv::host
