// The account kept in step with this PC's servers: the power reports of every start and end of
// a run, and the heartbeat of the running servers.
#include "host/reports.h"

#include <gtest/gtest.h>

#include <atomic>

#include "api/client.h"
#include "local/helpers.h"
#include "local/manager.h"
#include "session/store.h"
#include "support/fake_account_api.h"
#include "support/wait.h"

namespace kv::host {
namespace {

using namespace std::chrono_literals;
using kv::testing::FakeAccountAPI;
using local::Manager;

class PowerReportTest : public local::testing::RuntimeTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 7, .email = "alice@example.com", .password = "pw"});
    api_.AcceptAll();
    dir_ = ServerDir();
    local::testing::WriteStartScript(dir_);
  }

  std::shared_ptr<api::Client> NewClient(bool signed_in) {
    const session::Store store;
    auto st = store.Load();
    EXPECT_TRUE(st);
    st->email = "alice@example.com";
    st->token = signed_in ? api_.IssueToken("alice@example.com") : "";
    EXPECT_TRUE(store.Save(*st));
    return std::make_shared<api::Client>(
        api::NewAccountHTTPClient(), *st, signed_in ? "pw" : "",
        api::ClientOptions{.base_url = api_.URL(), .store = std::make_shared<session::Store>()});
  }

  // Bodies of the server updates the fake received.
  std::vector<base::Json> Updates() {
    std::vector<base::Json> out;
    for (const auto& r : api_.Requests()) {
      if (r.method == "PUT" && r.path == "/api/v1/servers") {
        out.push_back(base::Json::parse(r.body, nullptr, false));
      }
    }
    return out;
  }
  bool HasUpdate(const base::Json& want) {
    for (const auto& u : Updates()) {
      bool all = true;
      for (auto& [k, v] : want.items()) all = all && u.contains(k) && u[k] == v;
      bool extra_reason = !want.contains("status_reason") && u.contains("status_reason");
      if (all && !extra_reason) return true;
    }
    return false;
  }

  FakeAccountAPI api_;
  std::string dir_;
};

TEST(PowerBody, Shapes) {
  EXPECT_EQ(powerReportBody("online", ""), base::Json({{"status", "online"}}));
  EXPECT_EQ(powerReportBody("offline", "crash"),
            base::Json({{"status", "offline"}, {"status_reason", "crash"}, {"process_id", 0}}));
}

TEST_F(PowerReportTest, ReportsReachAccount) {
  auto client = NewClient(true);
  Manager m({.store = std::make_shared<session::Store>()});
  StartPowerReporting(m, client);
  auto p = m.GetOrCreate(12, dir_, "minecraft", 25565);
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(kv::testing::WaitUntil([&] {
    return HasUpdate({{"server_id", 12}, {"status", "online"}});
  }));
  ASSERT_TRUE(local::testing::WaitForLine(*p, "fake game server ready"));
  ASSERT_TRUE(p->SendCommand("crash"));
  EXPECT_TRUE(kv::testing::WaitUntil([&] {
    return HasUpdate(
        {{"server_id", 12}, {"status", "offline"}, {"status_reason", "crash"}, {"process_id", 0}});
  }));
}

// An account that does not answer costs the program's exit a few seconds, not 15 s a report.
TEST_F(PowerReportTest, ExitWaitsBrieflyForReportsTheAccountDoesNotAnswer) {
  // Shared with the fake's handlers, which may still be waiting when the test body ends.
  auto release = std::make_shared<std::atomic<bool>>(false);
  api_.OnCall("PUT /api/v1/servers", [release](const net::Request&) {
    kv::testing::WaitUntil([&] { return release->load(); }, 60s);
  });
  auto client = NewClient(true);
  auto m = std::make_unique<Manager>(Manager::Options{.store = std::make_shared<session::Store>()});
  StartPowerReporting(*m, client);
  for (int id : {12, 13, 14}) {
    std::string dir = ServerDir("s" + std::to_string(id));
    local::testing::WriteStartScript(dir);
    ASSERT_TRUE(m->GetOrCreate(id, dir, "valheim", 0)->Start());
  }
  m->KillAll();
  auto started = std::chrono::steady_clock::now();
  m.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  *release = true;
}

TEST_F(PowerReportTest, SignedOutSendsNothing) {
  auto client = NewClient(false);
  Manager m({.store = std::make_shared<session::Store>()});
  StartPowerReporting(m, client);
  StartHeartbeatLoop(Context::Background(), client, &m, 20ms);
  auto p = m.GetOrCreate(12, dir_, "minecraft", 25565);
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(local::testing::WaitForLine(*p, "fake game server ready"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(PowerReportTest, HeartbeatEveryIntervalWhileRunning) {
  auto client = NewClient(true);
  Manager m({.store = std::make_shared<session::Store>()});
  auto [ctx, cancel] = WithCancel(Context::Background());
  StartHeartbeatLoop(ctx, client, &m, 30ms);
  // Nothing runs yet: no heartbeat.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(api_.Count("PUT /api/v1/servers/heartbeat"), 0);
  auto p = m.GetOrCreate(12, dir_, "minecraft", 25565);
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(
      kv::testing::WaitUntil([&] { return api_.Count("PUT /api/v1/servers/heartbeat") >= 3; }));
  bool listed = false;
  for (const auto& r : api_.Requests()) {
    if (r.path != "/api/v1/servers/heartbeat") continue;
    auto body = base::Json::parse(r.body, nullptr, false);
    listed = listed || body.value("server_ids", base::Json()) == base::Json::array({12});
  }
  EXPECT_TRUE(listed);
  cancel();
  std::this_thread::sleep_for(100ms);
  int after = api_.Count("PUT /api/v1/servers/heartbeat");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(api_.Count("PUT /api/v1/servers/heartbeat"), after);
}

}  // namespace
}  // namespace kv::host
