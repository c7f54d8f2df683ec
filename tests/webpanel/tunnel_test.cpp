// A server's tunnel from its settings page: the state route and the switch, against the fake
// account API and a recording stand-in for the tunnel client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "support/fake_tunnels.h"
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
    manager_->SetFarwireConnectorFactory(factory_);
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
  EXPECT_TRUE(manager_->HasFarwireTunnel("server:11"));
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
  ASSERT_TRUE(WaitUntil([&] { return manager_->HasFarwireTunnel("server:11"); }));
}

TEST_F(TunnelSwitchTest, SwitchingOffIsOffOnlyOnceTheAccountDroppedTheTunnel) {
  SetTunnel("active");
  Browser b = Owner();
  ASSERT_EQ(Toggle(b, true).status, 200);
  ASSERT_TRUE(WaitUntil([&] { return manager_->HasFarwireTunnel("server:11"); }));
  ASSERT_TRUE(WaitUntil([&] { return ConsoleHas("[farwire] Local connector running."); }));
  auto connectors = factory_->LastStart("server:11")->connectors;

  api_.FailNext("DELETE /api/v1/tunnels", 1, 500, R"({"error":"busy"})");
  auto r = Toggle(b, false);
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_TRUE(HasTunnelRecord());
  EXPECT_TRUE(manager_->HasFarwireTunnel("server:11"));

  r = Toggle(b, false);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"enabled", false}}));
  EXPECT_FALSE(HasTunnelRecord());
  EXPECT_FALSE(manager_->HasFarwireTunnel("server:11"));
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
  ASSERT_TRUE(signed_in_.Save());
  ASSERT_TRUE(client_->ReloadSession());
  SetTunnel("active");
  int reads = api_.Count("GET /api/v1/tunnels");
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(api_.Count("GET /api/v1/tunnels"), reads + 1);
  EXPECT_FALSE(manager_->HasFarwireTunnel("server:11"));
}

}  // namespace
}  // namespace kv::webpanel::testing
