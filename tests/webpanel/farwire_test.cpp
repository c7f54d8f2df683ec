// The owner's tunnelling account with the host's service tunnels (web panel, MySQL): the
// account view, the strict switch and the background job that brings a new tunnel's connector
// up, against the fake account API and a recording stand-in for the tunnel client.
#include <gtest/gtest.h>

#include "host/service_jobs.h"
#include "session/store.h"
#include "support/fake_tunnels.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

using kv::testing::FakeAccount;
using kv::testing::FakeTunnelFactory;
using namespace std::chrono_literals;

const std::string kBadBody =
    "Provide enabled and an optional MySQL localPort between 1 and 65535; recreate must be a "
    "boolean.";

base::Json serviceTunnel(const std::string& type, const std::string& device,
                         const std::string& status = "active", std::int64_t local_port = 0) {
  return {{"id", 100},
          {"device_id", device},
          {"tunnel_id", "svc-" + type},
          {"type", type},
          {"status", status},
          {"control_host", "node-1.example"},
          {"control_token", "ctl"},
          {"connection_address", "svc-" + type + ".example.net:443"},
          {"local_port", local_port}};
}

class FarwireServiceTest : public PanelTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    host_.reset();
    auto opts = Options();
    opts.service_jobs = {.poll = 20ms, .limit = limit_, .reachability_limit = 5s};
    host_ = std::make_unique<host::Host>(client_, manager_, opts);
    registry_->SetFarwireConnectorFactory(factory_);
    SetLinked(true);
    StartPanel();
  }

  void SetLinked(bool connected) {
    api_.UpdateAccount(kOwner, [&](FakeAccount& a) {
      a.farwire_status = {{"connected", connected}, {"farwire_email", "fw@example.com"}};
    });
  }
  void SetServiceTunnels(base::Json tunnels) {
    api_.UpdateAccount(kOwner, [&](FakeAccount& a) { a.service_tunnels = std::move(tunnels); });
  }
  base::Json ServiceTunnels() {
    base::Json out;
    api_.UpdateAccount(kOwner, [&](FakeAccount& a) { out = a.service_tunnels; });
    return out;
  }
  // Every service tunnel of the account turns to `status`.
  void SetStatus(const std::string& status) {
    api_.UpdateAccount(kOwner, [&](FakeAccount& a) {
      for (auto& t : a.service_tunnels) {
        t["status"] = status;
        t["control_host"] = "node-1.example";
        t["connection_address"] = "svc.example.net:443";
      }
    });
  }
  std::string Pref(const std::string& kind) {
    return store_->GetPref(host::ServicePreferenceKey(kOwnerID, kThisDevice, kind), "")
        .value_or("?");
  }
  Reply Toggle(Browser& b, const std::string& kind, const base::Json& body) {
    return b.Post("/api/farwire/services/" + kind, base::DumpJson(body));
  }
  base::Json Row(Browser& b, const std::string& kind) {
    auto r = b.Get("/api/farwire/account");
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = r.Json();
    for (const auto& row : j["services"]) {
      if (row["type"] == kind) return row;
    }
    return {};
  }
  // Whether a publication of the panel's address was started.
  bool ReachabilityJob() {
    auto& jobs = host_->ServiceJobs();
    auto lk = jobs.Lock();
    return jobs.JobLocked("reachability").has_value();
  }
  std::string RowStatus(Browser& b, const std::string& kind) {
    auto row = Row(b, kind);
    return row.is_object() ? row["status"].get<std::string>() : "";
  }

  std::chrono::milliseconds limit_ = 20s;
  std::shared_ptr<FakeTunnelFactory> factory_ = std::make_shared<FakeTunnelFactory>();
};

TEST_F(FarwireServiceTest, TheAccountViewShowsBothServicesOfThisDevice) {
  auto anon = NewBrowser();
  EXPECT_EQ(anon.Get("/api/farwire/account").status, 401);
  auto fr = Friend();
  auto refused = fr.Get("/api/farwire/account");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Error(), "Owner only.");

  // No switch stored: a MySQL tunnel of the old type "mysql" on this device counts as on; the
  // web panel's tunnel on another device is not this device's.
  SetServiceTunnels({serviceTunnel("mysql", kThisDevice, "active", 3306),
                     serviceTunnel("webpanel", "dev-other")});
  auto b = Owner();
  auto r = b.Get("/api/farwire/account");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["connected"], true);
  EXPECT_EQ(j["email"], "fw@example.com");
  EXPECT_EQ(j["debugAvailable"], false);
  EXPECT_EQ(j["unsupported"], false);
  ASSERT_EQ(j["services"].size(), 2u);
  auto mysql = j["services"][0];
  EXPECT_EQ(mysql["type"], "mysql_server");
  EXPECT_EQ(mysql["enabled"], true);
  EXPECT_EQ(mysql["hasTunnel"], true);
  EXPECT_EQ(mysql["canEditLocalPort"], true);
  EXPECT_EQ(mysql["localPort"], 3306);
  // Active in the account, but no connector runs here: not serving.
  EXPECT_EQ(mysql["status"], "unavailable");
  EXPECT_EQ(mysql["address"], "");
  auto web = j["services"][1];
  EXPECT_EQ(web["type"], "webpanel");
  EXPECT_EQ(web["enabled"], false);
  EXPECT_EQ(web["hasTunnel"], false);
  EXPECT_EQ(web["status"], "inactive");
  EXPECT_EQ(web["localPort"], Port());
  EXPECT_EQ(web["canEditLocalPort"], false);

  // Not linked: the list is not even asked for.
  SetLinked(false);
  int lists = api_.Count("GET /api/v1/tunnels/services");
  auto off = b.Get("/api/farwire/account").Json();
  EXPECT_EQ(off["connected"], false);
  EXPECT_EQ(off["services"][0]["hasTunnel"], false);
  EXPECT_EQ(api_.Count("GET /api/v1/tunnels/services"), lists);

  // An unreadable link status or list is the step's own 502.
  SetLinked(true);
  api_.FailNext("GET /api/v1/farwire/status", 1, 500);
  auto bad = b.Get("/api/farwire/account");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.Error(), "Could not load Port Forward account. Please retry.");
  api_.FailNext("GET /api/v1/tunnels/services", 1, 200, R"({"tunnels":null})");
  bad = b.Get("/api/farwire/account");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.Error(), "Could not load service tunnels. Please retry.");
  api_.FailNext("GET /api/v1/settings", 1, 500);
  bad = b.Get("/api/farwire/account");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.Error(), "Could not load host service settings. Please retry.");
}

TEST_F(FarwireServiceTest, TheSwitchTakesOnlyItsStrictBody) {
  auto b = Owner();
  struct Case {
    std::string kind, body;
  } cases[] = {
      {"webpanel", R"({"enabled":true,"localPort":8000})"},
      {"mysql_server", R"({"enabled":true,"localPort":0})"},
      {"mysql_server", R"({"enabled":true,"localPort":70000})"},
      {"mysql_server", R"({"enabled":true,"localPort":null})"},
      {"mysql_server", R"({"enabled":true,"localPort":3306.5})"},
      {"mysql_server", R"({"enabled":true,"localPort":"3306"})"},
      {"mysql_server", R"({"enabled":true,"recreate":true})"},
      {"mysql_server", R"({"enabled":true,"localPort":3307,"recreate":"yes"})"},
      {"mysql_server", R"({"enabled":true,"localPort":3307,"recreate":null})"},
      {"webpanel", R"({"enabled":true,"extra":1})"},
      {"webpanel", R"({"Enabled":true})"},
      {"webpanel", R"({"enabled":null})"},
      {"webpanel", R"({"enabled":"true"})"},
      {"webpanel", R"({})"},
      {"webpanel", R"([{"enabled":true}])"},
      {"webpanel", R"({"enabled":true} {"enabled":false})"},
      {"webpanel", R"({"enabled":true,"pad":")" + std::string(1100, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    auto r = b.Post("/api/farwire/services/" + c.kind, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.Error(), kBadBody) << c.body;
  }
  auto unknown = Toggle(b, "ftp", {{"enabled", true}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.Error(), "Unknown service.");
  auto fr = Friend();
  EXPECT_EQ(Toggle(fr, "webpanel", {{"enabled", true}}).status, 403);
  EXPECT_EQ(api_.Count("POST /api/v1/tunnels/service/create"), 0);

  SetLinked(false);
  auto unlinked = Toggle(b, "webpanel", {{"enabled", true}});
  EXPECT_EQ(unlinked.status, 409);
  EXPECT_EQ(unlinked.Error(), "Connect Port Forward first.");

  // A tunnel of the kind that names no device refuses every toggle of that kind.
  SetLinked(true);
  SetServiceTunnels({serviceTunnel("mysql", "")});
  auto unverified = Toggle(b, "mysql_server", {{"enabled", false}});
  EXPECT_EQ(unverified.status, 409);
  EXPECT_EQ(unverified.Error(),
            "This service has no verified host device. Reconnect it in the host application.");
  EXPECT_EQ(ServiceTunnels().size(), 1u);
}

TEST_F(FarwireServiceTest, EnablingTheWebPanelWaitsForTheTunnelAndStartsItsConnector) {
  auto b = Owner();
  auto r = Toggle(b, "webpanel", {{"enabled", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true}}));
  EXPECT_EQ(Pref("webpanel"), "true");

  // The account was asked for an http tunnel with TLS to the panel's port, for this device.
  auto created = api_.Requests();
  std::optional<base::Json> sent;
  for (const auto& q : created) {
    if (q.method == "POST" && q.path == "/api/v1/tunnels/service/create") {
      sent = base::ParseJson(q.body).value_or(base::Json());
    }
  }
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["type"], "webpanel");
  EXPECT_EQ((*sent)["protocol"], "http");
  EXPECT_EQ((*sent)["local_port"], Port());
  EXPECT_EQ((*sent)["ssl"], true);
  EXPECT_EQ((*sent)["name"], "Kestrova webpanel");
  EXPECT_EQ((*sent)["device_id"], kThisDevice);

  // Pending in the account: the job waits, the view says so, a second switch is refused.
  EXPECT_EQ(RowStatus(b, "webpanel"), "starting");
  auto busy = Toggle(b, "webpanel", {{"enabled", true}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.Error(), "A service tunnel operation is already in progress.");
  EXPECT_FALSE(factory_->LastStart("service:webpanel"));

  SetStatus("active");
  ASSERT_TRUE(WaitUntil([&] { return factory_->LastStart("service:webpanel").has_value(); }));
  auto start = factory_->LastStart("service:webpanel");
  EXPECT_EQ(start->request.local_port, Port());
  ASSERT_TRUE(WaitUntil([&] { return RowStatus(b, "webpanel") == "active"; }));
  auto row = Row(b, "webpanel");
  EXPECT_EQ(row["address"], "svc.example.net:443");
  EXPECT_EQ(row["connectorActive"], true);
  EXPECT_EQ(row["enabled"], true);
  EXPECT_EQ(Pref("webpanel"), "true");

  // Off: the tunnel leaves the account, the connector stops, the switch is stored, and the
  // panel's changed address is published.
  EXPECT_FALSE(ReachabilityJob());
  auto off = Toggle(b, "webpanel", {{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(ReachabilityJob());
  EXPECT_TRUE(ServiceTunnels().empty());
  EXPECT_FALSE(registry_->HasFarwireTunnel("service:webpanel"));
  EXPECT_EQ(Pref("webpanel"), "false");
  EXPECT_EQ(RowStatus(b, "webpanel"), "inactive");
}

TEST_F(FarwireServiceTest, AFailedTunnelPutsTheSwitchBack) {
  auto b = Owner();
  ASSERT_EQ(Toggle(b, "mysql_server", {{"enabled", true}}).status, 200);
  EXPECT_EQ(Pref("mysql_server"), "true");
  auto sent = ServiceTunnels();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["protocol"], "tcp");
  EXPECT_EQ(sent[0]["local_port"], 3306);

  SetStatus("suspended");
  ASSERT_TRUE(WaitUntil([&] { return Pref("mysql_server") == "false"; }));
  EXPECT_EQ(RowStatus(b, "mysql_server"), "inactive");
  EXPECT_FALSE(factory_->LastStart("service:mysql_server"));
  // The tunnel made by the failed enable stays and is reused by the next one.
  EXPECT_EQ(ServiceTunnels().size(), 1u);
  SetStatus("active");
  ASSERT_EQ(Toggle(b, "mysql_server", {{"enabled", true}}).status, 200);
  EXPECT_EQ(api_.Count("POST /api/v1/tunnels/service/create"), 1);
  ASSERT_TRUE(WaitUntil([&] { return RowStatus(b, "mysql_server") == "active"; }));

  // Off again: MySQL does not change the panel's address, so nothing is published.
  ASSERT_EQ(Toggle(b, "mysql_server", {{"enabled", false}}).status, 200);
  EXPECT_TRUE(ServiceTunnels().empty());
  EXPECT_FALSE(registry_->HasFarwireTunnel("service:mysql_server"));
  EXPECT_EQ(Pref("mysql_server"), "false");
  EXPECT_FALSE(ReachabilityJob());
}

TEST_F(FarwireServiceTest, AJobThatTimesOutLeavesTheSwitchAsItWas) {
  // A second panel whose jobs give up at once.
  panel_.reset();
  host_.reset();
  auto opts = Options();
  opts.service_jobs = {.poll = 20ms, .limit = 200ms, .reachability_limit = 5s};
  host_ = std::make_unique<host::Host>(client_, manager_, opts);
  StartPanel();
  ASSERT_TRUE(
      store_->SetPrefs({{host::ServicePreferenceKey(kOwnerID, kThisDevice, "webpanel"), "true"}}));
  auto b = Owner();
  ASSERT_EQ(Toggle(b, "webpanel", {{"enabled", true}}).status, 200);
  // Pending for good: the job fails and the switch keeps its earlier "true"; the row shows the
  // service as wanted but not serving.
  ASSERT_TRUE(WaitUntil([&] { return RowStatus(b, "webpanel") == "unavailable"; }));
  EXPECT_EQ(Pref("webpanel"), "true");
}

TEST_F(FarwireServiceTest, ChangingTheMysqlPortRecreatesTheTunnelOnlyWhenConfirmed) {
  SetServiceTunnels({serviceTunnel("mysql_server", kThisDevice, "active", 3306)});
  auto b = Owner();
  auto unconfirmed = Toggle(b, "mysql_server", {{"enabled", true}, {"localPort", 3310}});
  EXPECT_EQ(unconfirmed.status, 409);
  EXPECT_EQ(unconfirmed.Error(),
            "Changing the local port recreates this service tunnel and may change its public "
            "address. Confirm recreation to continue.");
  EXPECT_EQ(ServiceTunnels()[0]["local_port"], 3306);

  // The same port as configured and recorded: no change, a plain enable.
  ASSERT_EQ(Toggle(b, "mysql_server", {{"enabled", true}, {"localPort", 3306}}).status, 200);
  EXPECT_EQ(api_.Count("DELETE /api/v1/tunnels/service"), 0);
  ASSERT_TRUE(WaitUntil([&] { return RowStatus(b, "mysql_server") == "active"; }));

  auto r = Toggle(b, "mysql_server", {{"enabled", true}, {"localPort", 3310}, {"recreate", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(api_.Count("DELETE /api/v1/tunnels/service"), 1);
  auto now = ServiceTunnels();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]["local_port"], 3310);
  EXPECT_EQ(now[0]["status"], "pending");
  EXPECT_FALSE(registry_->HasFarwireTunnel("service:mysql_server"));
  EXPECT_EQ(store_->GetPref(host::MysqlTunnelPortPreference(kOwnerID, kThisDevice), ""), "3310");
  EXPECT_EQ(Pref("mysql_server"), "true");
  EXPECT_EQ(Row(b, "mysql_server")["localPort"], 3310);
}

TEST_F(FarwireServiceTest, ATunnelMadeForAnotherPortMustBeRemade) {
  SetServiceTunnels({serviceTunnel("webpanel", kThisDevice, "active", Port() + 1)});
  auto b = Owner();
  auto r = Toggle(b, "webpanel", {{"enabled", true}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), "Disable and enable this service after changing its host port.");
  EXPECT_EQ(Pref("webpanel"), "");
  // And the view never calls it active, even with a connector running.
  ASSERT_TRUE(
      store_->SetPrefs({{host::ServicePreferenceKey(kOwnerID, kThisDevice, "webpanel"), "true"}}));
  EXPECT_EQ(RowStatus(b, "webpanel"), "unavailable");
}

TEST_F(FarwireServiceTest, AnAccountSwitchDuringTheToggleChangesNothing) {
  auto b = Owner();
  // The host signs in as another account while the tunnel list is read.
  // After the panel's start-up publish, which reads the list too.
  ASSERT_TRUE(WaitUntil([&] { return api_.Count("GET /api/v1/tunnels/services") >= 1; }));
  std::atomic<bool> switched{false};
  api_.OnCall("GET /api/v1/tunnels/services", [&](const net::Request&) {
    if (switched.exchange(true)) return;
    session::State other{
        .email = kStranger, .token = api_.IssueToken(kStranger), .device_id = kThisDevice};
    (void)store_->Save(other);
    (void)client_->ReloadSession();
  });
  // The list read in flight fails as the client drops an old account's answer.
  auto r = Toggle(b, "webpanel", {{"enabled", true}});
  EXPECT_TRUE(r.status == 409 || r.status == 502) << r.body;
  EXPECT_EQ(api_.Count("POST /api/v1/tunnels/service/create"), 0);
  EXPECT_EQ(Pref("webpanel"), "");
}

TEST_F(FarwireServiceTest, StoppingThePanelEndsRunningJobsAndRefusesNewOnes) {
  auto b = Owner();
  ASSERT_EQ(Toggle(b, "webpanel", {{"enabled", true}}).status, 200);
  EXPECT_EQ(RowStatus(b, "webpanel"), "starting");
  // The stop waits for the job; a job ended this way leaves the switch on.
  host_->Tunnels().CancelJobs(true);
  EXPECT_EQ(Pref("webpanel"), "true");
  auto refused = Toggle(b, "mysql_server", {{"enabled", true}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Error(), "The host is shutting down.");
  host_->Tunnels().AllowJobs();
}

}  // namespace
}  // namespace kv::webpanel::testing
