// The settings screen's service tunnels: turning them on and off, one wait per row that ends
// with the screen, the panel's tunnel following its port, and the tunnel helpers.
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
  EXPECT_FALSE(Apply(*s, reload));
  EXPECT_EQ(LineWith(*s, "Web Panel tunnel"), "> Web Panel tunnel  on  203.0.113.5:4100");

  Cmd off = Key(*s, "enter");
  EXPECT_EQ(s->Busy(), "deleting Web Panel tunnel");
  auto disabled = yielded<GlobalSettingsMutationMsg>(off);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->text, "Web Panel tunnel disabled.");
  EXPECT_EQ(started->connectors.at(0)->Stops(), 1);
  EXPECT_FALSE(Apply(*s, s->Update(*disabled)));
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

// Enter on a tunnel that is still coming up starts nothing more, so that however often it is
// pressed one worker at most waits for the row; and the wait ends when the screen goes.
TEST_F(SettingsTest, OneWaitPerTunnelRowEndingWithTheScene) {
  SetFarwire(true);
  tunnel_ready_ = std::chrono::minutes(5);
  auto s = Scene();
  ASSERT_FALSE(Load(*s));
  auto waits = [](const Cmd& c) {
    int n = 0;
    for (const auto& part : Flatten(c)) n += part.Waits() ? 1 : 0;
    return n;
  };
  Cmd first = Enter(*s, 7);
  EXPECT_EQ(waits(first), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(waits(Key(*s, "enter")), 0);
  // The other row has its own.
  Cmd second = Enter(*s, 5);
  EXPECT_EQ(waits(second), 1);
  EXPECT_EQ(waits(Key(*s, "enter")), 0);

  auto result =
      std::async(std::launch::async, [&] { return yielded<GlobalSettingsMutationMsg>(first); });
  // The worker is waiting for the tunnel to become active (it never does here).
  ASSERT_TRUE(kv::testing::WaitUntil(
      [&] { return api_.Count("POST /api/v1/tunnels/service/create") >= 1; }));
  EXPECT_NE(result.wait_for(300ms), std::future_status::ready);
  const Context wait = s->WaitContext();
  s.reset();
  EXPECT_TRUE(wait.Done());
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  auto m = result.get();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->err);  // not active: the tunnel stays in the account for the next list
}

// After the panel moves, this PC's web panel tunnel forwards to the new port at once.
TEST_F(PanelPortTest, TheTunnelFollowsThePanelsPort) {
  SetFarwire(true);
  SetTunnels(Json::array({{{"id", 1},
                           {"type", "webpanel"},
                           {"device_id", "device-1"},
                           {"status", "active"},
                           {"ip", "203.0.113.5"},
                           {"remote_port", 4100},
                           {"control_token", "ct"},
                           {"local_port", panel_.Port()}}}));
  auto s = Scene(panel_);
  ASSERT_FALSE(Load(*s));
  api::TunnelInfo record;
  record.id = "1";
  record.ip = record.control_host = "203.0.113.5";
  record.control_token = "ct";
  ASSERT_TRUE(registry_->StartFarwireTunnel(tunnel::FarwireServiceKey("webpanel"), panel_.Port(),
                                            "tcp", {}, record));
  const int port = FreePort();
  (void)Enter(*s, 6);
  auto moved = yielded<SettingsPanelPortMsg>(Submit(*s, std::to_string(port)));
  ASSERT_TRUE(moved);
  runAll(s->Update(*moved));
  auto started = factory_->LastStart("service:webpanel");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->request.local_port, port);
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
