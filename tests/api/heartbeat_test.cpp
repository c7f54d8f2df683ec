#include <gtest/gtest.h>

#include <regex>

#include "api/client.h"
#include "support/fake_account_api.h"
#include "support/temp_config.h"

namespace kv::api {
namespace {

using kv::testing::FakeAccountAPI;

constexpr const char* kBatch = "PUT /api/v1/servers/heartbeat";

class HeartbeatTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 7, .email = "alice@example.com", .password = "pw"});
    api_.AcceptAll();
    const session::Store store;
    auto st = store.Load();
    ASSERT_TRUE(st);
    st->email = "alice@example.com";
    st->token = api_.IssueToken("alice@example.com");
    ASSERT_TRUE(store.Save(*st));
    client_ = std::make_unique<Client>(
        NewAccountHTTPClient(), *st, "pw",
        ClientOptions{.base_url = api_.URL(), .store = std::make_shared<session::Store>()});
  }

  static bool isStamp(const base::Json& v) {
    static const std::regex re(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    return v.is_string() && std::regex_match(v.get<std::string>(), re);
  }

  FakeAccountAPI api_;
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
};

TEST_F(HeartbeatTest, EmptyListSendsNothing) {
  EXPECT_TRUE(client_->HeartbeatServers(ctx_, {}));
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(HeartbeatTest, OneBatchCarriesEveryIdInOrder) {
  ASSERT_TRUE(client_->HeartbeatServers(ctx_, {12, 3, 0}));
  auto reqs = api_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, kBatch);
  auto body = base::ParseOrderedJson(reqs[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["server_ids"], (base::OrderedJson{12, 3, 0}));
  EXPECT_TRUE(isStamp(base::Json::parse((*body)["last_heartbeat"].dump())));
  EXPECT_FALSE(client_->HeartbeatBatchUnsupported());
}

TEST_F(HeartbeatTest, UnknownBatchSwitchesToPerServerUpdatesForGood) {
  api_.FailNext(kBatch, 1, 404, "<html>404</html>");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(client_->HeartbeatServers(ctx_, {5, 0, -1, 6}));
  ASSERT_TRUE(client_->HeartbeatServers(ctx_, {5}));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "kestrova: PUT /api/v1/servers/heartbeat returned 404 — this account API doesn't "
            "have the batched heartbeat yet; using per-server heartbeats for the rest of this "
            "session.\n");
  EXPECT_TRUE(client_->HeartbeatBatchUnsupported());

  auto reqs = api_.Requests();
  ASSERT_EQ(reqs.size(), 4u);  // the batch once, then 5 and 6, then 5 again
  EXPECT_EQ(api_.Count(kBatch), 1);
  std::vector<std::int64_t> ids;
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method + " " + reqs[i].path, "PUT /api/v1/servers");
    auto body = base::ParseJson(reqs[i].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), 2u);
    EXPECT_TRUE(isStamp((*body)["last_heartbeat"]));
    ids.push_back((*body)["server_id"].get<std::int64_t>());
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 6, 5}));
}

TEST_F(HeartbeatTest, PerServerFailuresDoNotStopTheLoop) {
  api_.FailNext(kBatch, 1, 501);
  api_.FailNext("PUT /api/v1/servers", 1, 500, R"({"error":"db down"})");
  ::testing::internal::CaptureStderr();
  // A refused update is no error of the heartbeat; the other server is still updated.
  EXPECT_TRUE(client_->HeartbeatServers(ctx_, {5, 6}));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(api_.Count("PUT /api/v1/servers"), 2);
}

TEST_F(HeartbeatTest, AfterABatchWentThroughA404IsAnErrorOfThatCall) {
  ASSERT_TRUE(client_->HeartbeatServers(ctx_, {5}));
  api_.FailNext(kBatch, 1, 405);
  auto st = client_->HeartbeatServers(ctx_, {5});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "api: heartbeat batch: HTTP 405");
  EXPECT_FALSE(client_->HeartbeatBatchUnsupported());
  ASSERT_TRUE(client_->HeartbeatServers(ctx_, {5}));
  EXPECT_EQ(api_.Count(kBatch), 3);
  EXPECT_EQ(api_.Count("PUT /api/v1/servers"), 0);
}

TEST_F(HeartbeatTest, UnauthorizedIsAnErrorWithoutSigningIn) {
  api_.RevokeTokens();
  auto st = client_->HeartbeatServers(ctx_, {5});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "api: heartbeat batch: HTTP 401");
  EXPECT_EQ(api_.Logins(), 0);
}

}  // namespace
}  // namespace kv::api
