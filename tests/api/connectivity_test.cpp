#include <gtest/gtest.h>

#include <thread>

#include "api/client.h"
#include "support/fake_account_api.h"
#include "support/temp_config.h"
#include "support/wait.h"

namespace kv::api {
namespace {

using namespace std::chrono_literals;
using kv::testing::FakeAccountAPI;
using kv::testing::FakeHttpServer;
using kv::testing::ClosedURL;
using kv::testing::FakeResponse;

using kv::testing::WaitUntil;

class ConnectivityTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override { api_.AddAccount({.id = 1, .email = "a@b.c", .password = "p"}); }

  std::unique_ptr<Client> client(bool signed_in, std::string base_url = "") {
    const session::Store store;
    auto st = store.Load();
    EXPECT_TRUE(st);
    if (signed_in) {
      st->email = "a@b.c";
      st->token = api_.IssueToken("a@b.c");
    }
    auto c = std::make_unique<Client>(
        NewAccountHTTPClient(), *st, "p",
        ClientOptions{.base_url = base_url.empty() ? api_.URL() : std::move(base_url),
                      .store = std::make_shared<session::Store>()});
    ConnectivityOptions opts;
    opts.echo_urls = {ClosedURL(), ClosedURL(), ClosedURL()};
    c->SetConnectivityOptions(opts);
    return c;
  }

  FakeAccountAPI api_;
};

TEST_F(ConnectivityTest, ProbeFollowsTheAPIsAnswer) {
  auto c = client(true);
  struct Case {
    int status;
    ConnState want;
  };
  const Case cases[] = {{200, ConnOnline},
                        {401, ConnOnline},
                        {404, ConnOnline},
                        {500, ConnDegraded},
                        {503, ConnDegraded}};
  auto other = client(true);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    api_.FailNext("GET /api/v1/me", 1, k.status, "{}");
    EXPECT_EQ(c->RefreshConnectivity(Context::Background()), k.want);
    EXPECT_EQ(c->Connectivity(), k.want);
    EXPECT_EQ(other->Connectivity(), ConnOnline);  // each client keeps its own view
  }
  // The probe is one plain request: a 401 starts no sign-in.
  EXPECT_EQ(api_.Logins(), 0);
  EXPECT_EQ(api_.Count("GET /api/v1/me"), 5);
  auto reqs = api_.Requests();
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + c->Token());
}

TEST_F(ConnectivityTest, SignedOutSendsNothing) {
  auto c = client(false);
  EXPECT_EQ(c->ProbeConnectivity(Context::Background()), ConnOnline);
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(ConnectivityTest, NoAnswerTellsDeadNetworkFromFailingService) {
  const std::string api_url = ClosedURL();
  auto c = client(true, api_url);

  // Neither the API nor any echo endpoint answers.
  EXPECT_EQ(c->ProbeConnectivity(Context::Background()), ConnOffline);

  // The third echo endpoint answers (with any status): the internet works.
  FakeHttpServer echo;
  echo.Route("/trace", FakeResponse{404, "h=x\nip=1.2.3.4\n", {}});
  ConnectivityOptions opts;
  opts.echo_urls = {ClosedURL(), ClosedURL(), echo.URL() + "/trace"};
  c->SetConnectivityOptions(opts);
  EXPECT_EQ(c->ProbeConnectivity(Context::Background()), ConnDegraded);
  EXPECT_EQ(echo.Count("/trace"), 1);

  // The first one that answers ends the search.
  opts.echo_urls = {echo.URL() + "/trace", echo.URL() + "/other"};
  c->SetConnectivityOptions(opts);
  EXPECT_EQ(c->ProbeConnectivity(Context::Background()), ConnDegraded);
  EXPECT_EQ(echo.Count("/trace"), 2);
  EXPECT_EQ(echo.Count("/other"), 0);
}

TEST_F(ConnectivityTest, WatchFollowsTheStateAndWaitsByState) {
  auto c = client(true);
  ConnectivityOptions opts;
  opts.echo_urls = {ClosedURL()};
  opts.first_probe = 10ms;
  opts.online_every = 1h;  // once online, no further probe during the test
  opts.degraded_every = 20ms;
  opts.offline_every = 20ms;
  c->SetConnectivityOptions(opts);

  api_.FailNext("GET /api/v1/me", 3, 503, "{}");
  auto [ctx, cancel] = WithCancel(Context::Background());
  c->StartConnectivityWatch(ctx);
  c->StartConnectivityWatch(ctx);  // a second start does nothing

  EXPECT_TRUE(WaitUntil([&] { return c->Connectivity() == ConnDegraded; }));
  // Three degraded probes 20 ms apart, then an answer below 500 and the long online wait.
  EXPECT_TRUE(WaitUntil(
      [&] { return api_.Count("GET /api/v1/me") == 4 && c->Connectivity() == ConnOnline; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(api_.Count("GET /api/v1/me"), 4);
  cancel();
  EXPECT_EQ(c->Connectivity(), ConnOnline);
}

TEST_F(ConnectivityTest, WatchOfSignedOutClientStaysOnlineAndSilent) {
  auto c = client(false);
  ConnectivityOptions opts;
  opts.first_probe = 1ms;
  opts.online_every = 5ms;
  c->SetConnectivityOptions(opts);
  c->StartConnectivityWatch(Context::Background());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c->Connectivity(), ConnOnline);
  EXPECT_TRUE(api_.Requests().empty());
  // The client stops its watch when it goes away, although the context never ends.
  c.reset();
}

TEST_F(ConnectivityTest, WatchEndsPromptlyWithItsContext) {
  auto c = client(true);
  ConnectivityOptions opts;
  opts.first_probe = 1h;
  c->SetConnectivityOptions(opts);
  auto [ctx, cancel] = WithCancel(Context::Background());
  c->StartConnectivityWatch(ctx);
  auto start = std::chrono::steady_clock::now();
  cancel();
  c.reset();  // joins the watch
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(api_.Requests().empty());
}

}  // namespace
}  // namespace kv::api
