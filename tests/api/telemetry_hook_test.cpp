#include "api/telemetry_hook.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "api/client.h"
#include "base/crypto.h"
#include "support/fake_account_api.h"
#include "support/manual_clock.h"
#include "support/temp_config.h"

namespace kv::api {
namespace {

// A hook with recording reporters and a clock the test moves.
class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_.SetAPIErrorReporter([this](base::Json p) {
      std::lock_guard lk(mu_);
      errors_.push_back(std::move(p));
    });
    hook_.SetAPIEventReporter([this](const std::string& name, base::Json p) {
      std::lock_guard lk(mu_);
      events_.emplace_back(name, std::move(p));
    });
  }
  std::vector<base::Json> errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }

  std::shared_ptr<kv::testing::ManualClock> clock_ = kv::testing::NewManualClock();
  TelemetryHook hook_{clock_};
  std::mutex mu_;
  std::vector<base::Json> errors_;
  std::vector<std::pair<std::string, base::Json>> events_;
};

TEST(SanitizeEndpointTest, ReplacesIdsAndDropsTheQuery) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/api/v1/servers/12/console?x=1", "/api/v1/servers/{id}/console"},
      {"/api/v1/devices/0F8FAD5B-D9CB-469F-A165-70867728950E", "/api/v1/devices/{id}"},
      {"/api/v1/devices/0f8fad5b-d9cb-469f-a165-70867728950e/x", "/api/v1/devices/{id}/x"},
      {"/api/v1/plugins/abc123", "/api/v1/plugins/abc123"},
      {"/api/v1/me", "/api/v1/me"},
      {"/a//7/", "/a//{id}/"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeEndpointForTelemetry(c.path), c.want) << c.path;
}

TEST_F(HookTest, ReportsFailedCallsOncePerFiveMinutes) {
  hook_.NotifyAPIError("GET", "/hook-a/12?q=1", 500, R"({"error":"db down","error_code":"E_DB"})");
  hook_.NotifyAPIError("GET", "/hook-a/13", 500, R"({"error":"db down"})");  // same key
  hook_.NotifyAPIError("GET", "/hook-a/13", 502, "<html>");                  // other status
  hook_.NotifyAPIError("POST", "/hook-a/13", 0, "");
  hook_.NotifyAPIError("GET", "/hook-b", 404, R"({"message":")" + std::string(300, 'm') + R"("})");
  clock_->Set(std::chrono::seconds(299));
  hook_.NotifyAPIError("GET", "/hook-a/14", 500, "");  // still within the five minutes
  EXPECT_EQ(errors().size(), 4u);
  clock_->Set(std::chrono::seconds(300));
  hook_.NotifyAPIError("GET", "/hook-a/14", 500, "");

  auto got = errors();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], base::Json::parse(R"({"endpoint":"/hook-a/{id}","method":"GET","status":500,)"
                                      R"("error":"db down","error_code":"E_DB"})"));
  EXPECT_EQ(got[1],
            base::Json::parse(R"({"endpoint":"/hook-a/{id}","method":"GET","status":502})"));
  EXPECT_EQ(
      got[2],
      base::Json::parse(
          R"({"endpoint":"/hook-a/{id}","method":"POST","status":0,"error":"network_exception"})"));
  EXPECT_EQ(got[3]["error"].get<std::string>(), std::string(200, 'm'));
  EXPECT_EQ(got[4]["endpoint"], "/hook-a/{id}");
}

TEST_F(HookTest, TelemetryCallsAreNeverReported) {
  hook_.NotifyAPIError("POST", "/api/v1/Telemetry/batch", 500, "");
  hook_.NotifyFarwireFailover("primary", "secondary", "POST", "/v1/telemetry", 503, "down");
  EXPECT_TRUE(errors().empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(HookTest, FarwireNotices) {
  hook_.NotifyFarwireFailover("primary", "secondary", "GET", "/hook-fw/tunnels/44", 503,
                              std::string(250, 'r'));
  hook_.NotifyFarwireFailover("primary", "secondary", "GET", "/hook-fw/tunnels/45", 500, "again");
  hook_.NotifyFarwireEndpointSwitch("primary", "secondary");
  hook_.NotifyFarwireEndpointSwitch("primary", "secondary");
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].first, "api_failover");
  EXPECT_EQ(events_[0].second["endpoint"], "/hook-fw/tunnels/{id}");
  EXPECT_EQ(events_[0].second["reason"].get<std::string>().size(), 200u);
  EXPECT_EQ(events_[0].second["status"], 503);
  EXPECT_EQ(events_[1].first, "api_endpoint_switch");
  EXPECT_EQ(events_[1].second, base::Json::parse(R"({"from":"primary","to":"secondary"})"));
}

TEST(HookDroppedTest, NothingHappensWithoutReportersAndAThrowingOneIsContained) {
  TelemetryHook hook;
  hook.NotifyAPIError("GET", "/hook-none", 500, "");
  int calls = 0;
  hook.SetAPIErrorReporter([&](base::Json) {
    ++calls;
    throw std::runtime_error("reporter broke");
  });
  EXPECT_NO_THROW(hook.NotifyAPIError("GET", "/hook-throw", 500, ""));
  EXPECT_EQ(calls, 1);
  // The key of the dropped notice was not used up.
  EXPECT_NO_THROW(hook.NotifyAPIError("GET", "/hook-none", 500, ""));
  EXPECT_EQ(calls, 2);
}

class ClientHookTest : public kv::testing::ConfigTest {
 protected:
  kv::testing::FakeAccountAPI api_;
};

TEST_F(ClientHookTest, ClientReportsFailingStatusesButNotSuccesses) {
  std::vector<base::Json> got;
  std::mutex mu;
  auto hook = std::make_shared<TelemetryHook>();
  hook->SetAPIErrorReporter([&](base::Json p) {
    std::lock_guard lk(mu);
    got.push_back(std::move(p));
  });
  const session::Store store;
  auto st = store.Load();
  auto clock = kv::testing::NewManualClock();
  Client c(NewAccountHTTPClient(), *st, "",
           {.base_url = api_.URL(),
            .hook = hook,
            .clock = clock,
            .store = std::make_shared<session::Store>()});
  ASSERT_TRUE(c.GetGames(Context::Background()));
  api_.FailNext("GET /api/v1/games", 1, 503, R"({"error":"maintenance"})");
  clock->Advance(std::chrono::hours(1));
  ASSERT_TRUE(c.GetGames(Context::Background()));
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["endpoint"], "/api/v1/games");
  EXPECT_EQ(got[0]["status"], 503);
  EXPECT_EQ(got[0]["error"], "maintenance");
}

}  // namespace
}  // namespace kv::api
