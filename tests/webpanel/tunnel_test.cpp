// A server's tunnel from its settings page: the state route and the switch, against the fake
// account API and a recording stand-in for the tunnel client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "api/farwire.h"
#include "session/secrets.h"
#include "support/fake_farwire_api.h"
#include "support/fake_tunnels.h"
#include "support/temp_config.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

using kv::testing::FakeAccount;
using kv::testing::FakeTunnelFactory;
using namespace std::chrono_literals;

const std::string kStateUnreadable = "Could not load Port Forward status. Please retry.";

class TunnelSwitchTest : public PanelTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Bring-ups that poll every 20 ms.
    host_.reset();
    auto opts = Options();
    opts.server_tunnels = {.poll = 20ms, .waiting_notice = 10s, .timeout = 20s};
    host_ = std::make_unique<host::Host>(client_, manager_, opts);
    registry_->SetFarwireConnectorFactory(factory_);
    SetLinked(true);
    StartPanel();
  }

  void SetLinked(bool connected) {
    api_.UpdateAccount(kOwner, [&](FakeAccount& a) {
      a.farwire_status = {{"connected", connected}};
    });
  }
  void SetTunnel(const std::string& status) {
    api_.UpdateAccount(kOwner, [&](FakeAccount& a) {
      a.server_tunnels[11] = {{"tunnel_id", "tun-11"},
                              {"status", status},
                              {"control_host", "node-7.example"},
                              {"control_token", "ctl"},
                              {"connection_address", "play.example.net:41011"}};
    });
  }
  bool HasTunnelRecord() {
    bool has = false;
    api_.UpdateAccount(kOwner, [&](FakeAccount& a) { has = a.server_tunnels.contains(11); });
    return has;
  }
  Reply Toggle(Browser& b, bool on) {
    return b.Post("/api/server/11/farwire", base::DumpJson(base::Json{{"enabled", on}}));
  }
  bool ConsoleHas(const std::string& line) {
    auto p = manager_->Get(11);
    if (!p) return false;
    auto lines = p->Tail(0);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::shared_ptr<FakeTunnelFactory> factory_ = std::make_shared<FakeTunnelFactory>();
};

TEST_F(TunnelSwitchTest, TheStateNeedsTheOwnerAndALink) {
  Browser f = Friend();
  auto r = f.Get("/api/server/11/integrations");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Json()["error"], "Owner only.");
  EXPECT_EQ(Toggle(f, true).status, 403);

  Browser b = Owner();
  host_->Reachability().RememberGameTunnelAddress(11, "old.example:1");
  SetLinked(false);
  r = b.Get("/api/server/11/integrations");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"farwireConnected", false},
                                  {"farwireEnabled", false},
                                  {"farwirePending", false},
                                  {"address", ""}}));
  EXPECT_EQ(host_->Reachability().GameTunnelAddress(11), "");
  r = Toggle(b, true);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Json()["error"], "FarWire isn't connected. Connect it first.");

  api_.FailNext("GET /api/v1/farwire/status", 1, 500);
  r = b.Get("/api/server/11/integrations");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Json()["error"], kStateUnreadable);
}

TEST_F(TunnelSwitchTest, SwitchingOnCreatesTheTunnelAndBringsItsConnectorUp) {
  Browser b = Owner();
  auto r = b.Get("/api/server/11/integrations");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["farwireConnected"], true);
  EXPECT_EQ(r.Json()["farwireEnabled"], false);

  r = Toggle(b, true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["enabled"], true);
  EXPECT_EQ(r.Json()["address"], "play.example.net:411");
  std::optional<base::Json> created;
  for (const auto& req : api_.Requests()) {
    if (req.path == "/api/v1/tunnels/create") created = *base::ParseJson(req.body);
  }
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ((*created)["server_id"], 11);
  EXPECT_EQ((*created)["local_port"], 19132);
  EXPECT_EQ((*created)["protocol"], "tcp");
  EXPECT_FALSE(created->contains("type"));

  // While the tunnel is pending the state says so, and a second switch must wait.
  r = b.Get("/api/server/11/integrations");
  EXPECT_EQ(r.Json()["farwirePending"], true);
  r = Toggle(b, true);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Json()["error"], "A tunnel operation is already in progress.");

  SetTunnel("active");
  ASSERT_TRUE(WaitUntil([&] { return ConsoleHas("[farwire] Local connector running."); }));
  EXPECT_TRUE(ConsoleHas("[farwire] Public address: play.example.net:41011"));
  EXPECT_TRUE(registry_->HasFarwireTunnel("server:11"));
  EXPECT_EQ(factory_->LastStart("server:11")->request.local_port, 19132);
  ASSERT_TRUE(WaitUntil(
      [&] { return b.Get("/api/server/11/integrations").Json()["farwirePending"] == false; }));
  r = b.Get("/api/server/11/integrations");
  EXPECT_EQ(r.Json()["farwireEnabled"], true);
  EXPECT_EQ(r.Json()["address"], "play.example.net:41011");

  // An active tunnel is neither created nor resumed again.
  r = Toggle(b, true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(api_.Count("POST /api/v1/tunnels/create"), 1);
  EXPECT_EQ(api_.Count("POST /api/v1/tunnels/toggle"), 0);
}

TEST_F(TunnelSwitchTest, AResumeTheAccountRefusesIsNoSuccess) {
  SetTunnel("stopped");
  Browser b = Owner();
  api_.FailNext("POST /api/v1/tunnels/toggle", 1, 403, R"({"error":"Tunnel limit reached."})");
  auto r = Toggle(b, true);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Json()["error"], "Couldn't start the tunnel.");
  // Nothing is left pending: the next switch is taken and resumes it.
  r = Toggle(b, true);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(WaitUntil([&] { return registry_->HasFarwireTunnel("server:11"); }));
}

TEST_F(TunnelSwitchTest, SwitchingOffIsOffOnlyOnceTheAccountDroppedTheTunnel) {
  SetTunnel("active");
  Browser b = Owner();
  ASSERT_EQ(Toggle(b, true).status, 200);
  ASSERT_TRUE(WaitUntil([&] { return registry_->HasFarwireTunnel("server:11"); }));
  ASSERT_TRUE(WaitUntil([&] { return ConsoleHas("[farwire] Local connector running."); }));
  auto connectors = factory_->LastStart("server:11")->connectors;

  api_.FailNext("DELETE /api/v1/tunnels", 1, 500, R"({"error":"busy"})");
  auto r = Toggle(b, false);
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_TRUE(HasTunnelRecord());
  EXPECT_TRUE(registry_->HasFarwireTunnel("server:11"));

  r = Toggle(b, false);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"enabled", false}}));
  EXPECT_FALSE(HasTunnelRecord());
  EXPECT_FALSE(registry_->HasFarwireTunnel("server:11"));
  for (const auto& c : connectors) EXPECT_EQ(c->Stops(), 1);
  EXPECT_EQ(host_->Reachability().GameTunnelAddress(11), "");
  r = b.Get("/api/server/11/integrations");
  EXPECT_EQ(r.Json()["farwireEnabled"], false);
  EXPECT_EQ(r.Json()["farwirePending"], false);
}

TEST_F(TunnelSwitchTest, AnotherAccountEndsAWaitingBringUpQuietly) {
  Browser b = Owner();
  ASSERT_EQ(Toggle(b, true).status, 200);
  ASSERT_TRUE(WaitUntil([&] { return api_.Count("GET /api/v1/tunnels") >= 2; }));
  signed_in_.email = kFriend;
  signed_in_.token = api_.IssueToken(kFriend);
  ASSERT_TRUE(store_->Save(signed_in_));
  ASSERT_TRUE(client_->ReloadSession());
  SetTunnel("active");
  int reads = api_.Count("GET /api/v1/tunnels");
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(api_.Count("GET /api/v1/tunnels"), reads + 1);
  EXPECT_FALSE(registry_->HasFarwireTunnel("server:11"));
}

// The extra ports of server 11's tunnel "tun-11", kept by a stand-in agent API.
class ExtraPortRoutesTest : public TunnelSwitchTest {
 protected:
  void SetUp() override {
    farwire_ = std::make_shared<api::FarwireRouter>(api::FarwireRouter::Options{
        .pinned = fw_.PrimaryURL(), .store = std::make_shared<session::Store>()});
    TunnelSwitchTest::SetUp();
    SetTunnel("active");
    ASSERT_TRUE(session::SaveFarwireToken(*store_, "fw-token"));
    auto& fw = fw_.Primary();
    fw.Route("GET /api/agent/tunnel/{id}", [](net::Request&) {
      return kv::testing::FakeResponse::Json({{"success", true}, {"tunnel", {{"id", "tun-11"}}}});
    });
    fw.Route("GET /api/agent/tunnel/{id}/extra-ports", [this](net::Request&) {
      std::lock_guard lk(mu_);
      return kv::testing::FakeResponse::Json({{"ports", ports_}, {"limit", 3}});
    });
    fw.Route("POST /api/agent/tunnel/{id}/extra-ports", [this](net::Request& r) {
      auto body = *base::ParseJson(r.body);
      std::lock_guard lk(mu_);
      base::Json p = {{"id", "ep" + std::to_string(ports_.size() + 1)},
                      {"tunnel_id", r.Param("id")},
                      {"local_port", body["local_port"]},
                      {"remote_port", 42000 + static_cast<int>(ports_.size())},
                      {"protocol", body.value("protocol", "")},
                      {"label", body.value("label", "")}};
      ports_.push_back(p);
      return kv::testing::FakeResponse::Json({{"port", p}});
    });
    fw.Route("DELETE /api/agent/tunnel/{id}/extra-ports/{port}", [this](net::Request& r) {
      std::lock_guard lk(mu_);
      for (auto it = ports_.begin(); it != ports_.end(); ++it) {
        if ((*it)["id"] == r.Param("port")) {
          ports_.erase(it);
          return kv::testing::FakeResponse::Json(base::Json::object());
        }
      }
      return kv::testing::FakeResponse::Json({{"error", "no such port"}}, 404);
    });
  }

  Reply Add(Browser& b, const base::Json& body) {
    return b.Post("/api/server/11/farwire/extra-ports", base::DumpJson(body));
  }

  kv::testing::FakeFarwireAPI fw_;
  std::mutex mu_;
  base::Json ports_ = base::Json::array();
};

TEST_F(ExtraPortRoutesTest, OnlyTheOwnerWithALinkedAccountManagesThem) {
  Browser f = Friend();
  EXPECT_EQ(f.Get("/api/server/11/farwire/extra-ports").status, 403);
  EXPECT_EQ(Add(f, {{"localPort", 27016}}).status, 403);
  EXPECT_EQ(f.Post("/api/server/11/farwire/extra-ports/ep1/delete").status, 403);

  ASSERT_TRUE(session::SaveFarwireToken(*store_, ""));
  Browser b = Owner();
  auto r = b.Get("/api/server/11/farwire/extra-ports");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Json()["error"], "Reconnect farwire to manage extra ports.");
  EXPECT_EQ(r.Json()["needsReconnect"], true);
  EXPECT_EQ(fw_.Primary().Count("GET /api/agent/tunnel/{id}/extra-ports"), 0);
}

TEST_F(ExtraPortRoutesTest, AServerWithoutATunnelIsToldToSwitchItOn) {
  api_.UpdateAccount(kOwner, [](FakeAccount& a) { a.server_tunnels.erase(11); });
  Browser b = Owner();
  auto r = b.Get("/api/server/11/farwire/extra-ports");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Json()["error"], "Enable farwire for this server to add extra ports.");
  EXPECT_EQ(r.Json()["needsTunnel"], true);
  r = Add(b, {{"localPort", 27016}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Json()["error"], "Enable farwire for this server to add extra ports.");
}

TEST_F(ExtraPortRoutesTest, AddsARelayedPortAndRemovesIt) {
  Browser b = Owner();
  ASSERT_EQ(Toggle(b, true).status, 200);
  ASSERT_TRUE(WaitUntil([&] { return ConsoleHas("[farwire] Local connector running."); }));

  auto r = Add(b, {{"localPort", 27016}, {"protocol", " BOTH "}, {"label", " Query "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["port"]["id"], "ep1");
  EXPECT_EQ(r.Json()["port"]["remotePort"], 42000);
  // Both protocols of the new port are relayed beside the running tunnel.
  auto relays = factory_->Relays();
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[0].link_key, "server:11:extra:ep1:tcp");
  EXPECT_EQ(relays[1].link_key, "server:11:extra:ep1:udp");

  r = b.Get("/api/server/11/farwire/extra-ports");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["count"], 1);
  EXPECT_EQ(r.Json()["limit"], 3);
  ASSERT_EQ(r.Json()["ports"].size(), 1u);
  EXPECT_EQ(r.Json()["ports"][0]["label"], "Query");
  EXPECT_EQ(r.Json()["ports"][0]["protocol"], "both");
  EXPECT_EQ(r.Json()["ports"][0]["localPort"], 27016);

  r = b.Post("/api/server/11/farwire/extra-ports/ep1/delete");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const auto& c : factory_->RelayConnectors()) EXPECT_EQ(c->Stops(), 1);
  EXPECT_EQ(b.Get("/api/server/11/farwire/extra-ports").Json()["ports"].size(), 0u);
  EXPECT_TRUE(registry_->HasFarwireTunnel("server:11"));

  // The service's refusal reaches the user as it is.
  r = b.Post("/api/server/11/farwire/extra-ports/ep9/delete");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Json()["error"], "no such port: tunnel or port not found on farwire");
}

TEST_F(ExtraPortRoutesTest, AddRefusesWhatNoRelayCouldCarry) {
  struct Case {
    base::Json body;
    std::string error;
  };
  const std::string kPort = "Local port must be a whole number from 1 to 65535.";
  const Case cases[] = {
      {base::Json::object(), kPort},
      {{{"localPort", 0}}, kPort},
      {{{"localPort", 65536}}, kPort},
      {{{"localPort", "27016"}}, kPort},
      {{{"localPort", 27016.5}}, kPort},
      {{{"localPort", 27016}, {"protocol", "sctp"}}, "Protocol must be tcp, udp or both."},
      {{{"localPort", 27016}, {"label", std::string(65, 'x')}},
       "The label may have at most 64 characters and no line breaks."},
      {{{"localPort", 27016}, {"label", "a\nb"}},
       "The label may have at most 64 characters and no line breaks."},
  };
  Browser b = Owner();
  for (const auto& c : cases) {
    auto r = Add(b, c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.Json()["error"], c.error) << c.body.dump();
  }
  EXPECT_EQ(fw_.Primary().Count("POST /api/agent/tunnel/{id}/extra-ports"), 0);
}

}  // namespace
}  // namespace kv::webpanel::testing
