// A server's game-port reachability and firewall rule from the owner's panel, against the fake
// account API, a recording stand-in for the tunnel client and a scripted firewall.
#include <gtest/gtest.h>

#include "host/reachability_port.h"
#include "support/fake_firewall.h"
#include "support/fake_tunnels.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

using kv::testing::FakeAccount;
using kv::testing::FakeFirewall;
using kv::testing::FakeResponse;

// Replaces the host and panel of the base fixtures with ones wired to the fakes. The tests keep
// shared pointers to the firewall and the tunnel factory, so they can script and inspect the same
// objects the panel uses.
class PortAccessRouteTest : public PanelTest {
 protected:
  void SetUp() override {
    // Bypasses PanelTest::SetUp, because the panel is built below with this fixture's own options.
    HostTest::SetUp();
    // Destroys the base fixture's host first. Assigning the new one directly would construct it
    // while the old one still held the same client_ and manager_.
    host_.reset();
    auto opts = Options();
    opts.server_tunnels = {.poll = 20ms, .waiting_notice = 10s, .timeout = 20s};
    host_ = std::make_unique<host::Host>(client_, manager_, opts);
    // Set before the panel starts serving, so a tunnel switched on through a route gets the fake
    // connector.
    registry_->SetFarwireConnectorFactory(factory_);
    panel_ = std::make_unique<Service>(
        *host_, 0, Service::Options{.translator = translator_, .firewall = fw_});
    // Port 0 lets the system pick a free port, so the test needs no fixed one.
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value()) << l.error().What();
    ASSERT_TRUE(panel_->StartWithListener(std::move(*l)));
    // The outside check answers "closed" unless something else decides the verdict first, and
    // Checks() counts the calls to this route.
    api_.Http().Route("POST /api/v1/servers/reachability",
                      FakeResponse::Json({{"status", "closed"}, {"reason", "No answer."}}));
  }
  void TearDown() override {
    // Null in tests that never call StartServer.
    if (process_) (void)process_->Kill();
    PanelTest::TearDown();
  }
  // Returns once server 11 runs, since the checks treat a stopped server differently.
  void StartServer() {
    process_ = manager_->GetOrCreate(11, Folder(11), "minecraft_bedrock", 19132);
    ASSERT_TRUE(process_->Start().has_value());
    ASSERT_TRUE(WaitUntil([&] { return process_->IsRunning(); }));
  }
  int Checks() { return api_.Count("POST /api/v1/servers/reachability"); }

  std::shared_ptr<FakeFirewall> fw_ = std::make_shared<FakeFirewall>();
  std::shared_ptr<kv::testing::FakeTunnelFactory> factory_ =
      std::make_shared<kv::testing::FakeTunnelFactory>();
  std::shared_ptr<local::Process> process_;
};

TEST_F(PortAccessRouteTest, OnlyTheOwnerAsks) {
  Browser f = Friend();
  // The first element spells out std::pair so the list's type can be deduced; the second converts
  // to it.
  for (auto [method, path] : {std::pair{"GET", "/api/server/11/port-access"},
                              {"POST", "/api/server/11/port-access/firewall"}}) {
    auto r = f.Call(method, path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.Error(), "Owner only.") << path;
    EXPECT_EQ(NewBrowser().Call(method, path).status, 401) << path;
  }
  // The refusal comes before any firewall work: neither a probe nor a script ran for the friend or
  // for the browser without a session.
  EXPECT_TRUE(fw_->Probes().empty());
  EXPECT_TRUE(fw_->Runs().empty());
}

TEST_F(PortAccessRouteTest, AStoppedServerGetsTheTemplateAndNoRule) {
  Browser owner = Owner();
  auto r = owner.Get("/api/server/11/port-access");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text, so field order and the closing newline are pinned too. The port is given
  // even though the protocol is empty.
  EXPECT_EQ(r.body,
            "{\"status\":\"unknown\",\"reason\":\"Start the server before checking its public "
            "port.\",\"firewall\":\"unknown\",\"protocol\":\"\",\"port\":19132}\n");
  r = owner.Post("/api/server/11/port-access/firewall");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), "No missing Windows Firewall allow rule was confirmed.");
  // Neither the GET nor the POST asked the account API about a stopped server.
  EXPECT_EQ(Checks(), 0);
  EXPECT_TRUE(fw_->Runs().empty());
}

TEST_F(PortAccessRouteTest, TheRuleIsMadeOnlyForAConfirmedMissingAllow) {
  StartServer();
  Browser owner = Owner();
  auto r = owner.Get("/api/server/11/port-access");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["status"], "closed");
  // What the fake firewall reports before a test sets a probe output.
  EXPECT_EQ(r.Json()["firewall"], "missing_allow");
  EXPECT_FALSE(r.Json().contains("address"));

  // The POST checks afresh; a cancelled consent prompt is told as such.
  fw_->SetRunExit(1);
  r = owner.Post("/api/server/11/port-access/firewall");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), "The firewall rule was not created. UAC may have been cancelled.");
  // One check from the GET and one from the refused POST make 2, so the POST did not reuse the
  // earlier verdict.
  EXPECT_EQ(Checks(), 2);
  fw_->SetRunExit(0);
  r = owner.Post("/api/server/11/port-access/firewall");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true}}));
  // The cancelled attempt counts as well: one run with exit 1, then one with exit 0.
  ASSERT_EQ(fw_->Runs().size(), 2u);
  // The expected command is built in three layers: the rule for server 11 on TCP port 19132, the
  // elevation script around it, then the encoding.
  EXPECT_EQ(fw_->Runs().back(), host::encodedPowerShell(host::firewallElevationScript(
                                    host::firewallRuleScript(11, 19132, {"TCP"}))));
  // The rule's effect is seen at once.
  fw_->SetProbeOutput("allowed");
  r = owner.Get("/api/server/11/port-access");
  EXPECT_EQ(r.Json()["firewall"], "allowed");

  // Every verdict here differs from "missing_allow", so each POST must be refused.
  for (const char* verdict : {"allowed", "blocked", "unknown", "disabled"}) {
    fw_->SetProbeOutput(verdict);
    r = owner.Post("/api/server/11/port-access/firewall");
    EXPECT_EQ(r.status, 409) << verdict;
    EXPECT_EQ(r.Error(), "No missing Windows Firewall allow rule was confirmed.") << verdict;
  }
  // Still the two runs from before, so none of the four refusals started a script.
  EXPECT_EQ(fw_->Runs().size(), 2u);
}

TEST_F(PortAccessRouteTest, ARunningTunnelAnswersWithItsAddress) {
  StartServer();
  // The account's record is already active here, but no connector runs until the farwire route is
  // called.
  api_.UpdateAccount(kOwner, [&](FakeAccount& a) {
    a.farwire_status = {{"connected", true}};
    a.server_tunnels[11] = {{"tunnel_id", "tun-11"},
                            {"status", "active"},
                            {"control_host", "node-7.example"},
                            {"control_token", "ctl"},
                            {"connection_address", "play.example.net:41011"}};
  });
  Browser owner = Owner();
  // Without the connector the record alone is not trusted.
  auto r = owner.Get("/api/server/11/port-access");
  EXPECT_EQ(r.Json()["status"], "closed");
  ASSERT_EQ(owner.Post("/api/server/11/farwire", R"({"enabled":true})").status, 200);
  // The connector may come up after the reply to the POST, so the test waits for the registry to
  // hold it.
  ASSERT_TRUE(WaitUntil([&] { return registry_->HasFarwireTunnel("server:11"); }));
  // Clears the remembered address, so finding it again below proves that the GET stored it.
  host_->Reachability().RememberGameTunnelAddress(11, "");
  // Baselines are taken because the first GET of this test may already have raised both counts.
  int checks = Checks();
  std::size_t probes = fw_->Probes().size();
  r = owner.Get("/api/server/11/port-access");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      "{\"address\":\"play.example.net:41011\",\"status\":\"tunnel\",\"reason\":\"Using the "
      "active farwire address.\",\"firewall\":\"unknown\",\"protocol\":\"\",\"port\":19132}\n");
  EXPECT_EQ(host_->Reachability().GameTunnelAddress(11), "play.example.net:41011");
  // A live tunnel settles the verdict alone: no outside check and no firewall probe, which is why
  // the firewall reads "unknown".
  EXPECT_EQ(Checks(), checks);
  EXPECT_EQ(fw_->Probes().size(), probes);

  // Switched off and on again with another address, the verdict follows at once.
  ASSERT_EQ(owner.Post("/api/server/11/farwire", R"({"enabled":false})").status, 200);
  // The record changes while the tunnel is off. Port 41999 in the last reply can then come only
  // from the new record, not from the remembered 41011.
  api_.UpdateAccount(kOwner, [&](FakeAccount& a) {
    a.server_tunnels[11] = {{"tunnel_id", "tun-12"},
                            {"status", "active"},
                            {"control_host", "node-7.example"},
                            {"control_token", "ctl"},
                            {"connection_address", "play.example.net:41999"}};
  });
  ASSERT_EQ(owner.Post("/api/server/11/farwire", R"({"enabled":true})").status, 200);
  ASSERT_TRUE(WaitUntil([&] { return registry_->HasFarwireTunnel("server:11"); }));
  r = owner.Get("/api/server/11/port-access");
  EXPECT_EQ(r.Json()["address"], "play.example.net:41999");

  // A record still pending falls through to the outside check.
  api_.UpdateAccount(kOwner, [&](FakeAccount& a) { a.server_tunnels[11]["status"] = "pending"; });
  // This reply is overwritten unread; the call matters only for the new check it makes before the
  // GET.
  r = owner.Post("/api/server/11/port-access/firewall");  // checks afresh
  r = owner.Get("/api/server/11/port-access");
  EXPECT_EQ(r.Json()["status"], "closed");
}

}  // namespace
}  // namespace kv::webpanel::testing
