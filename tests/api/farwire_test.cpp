/*
 * Checks a client and its router that reach one service through two hosts, a primary and a
 * secondary. Most tests send real requests to fake HTTP servers and then compare three things: the
 * result the caller gets, the requests each host recorded, and the notices collected through the
 * telemetry hook. Back-off runs on a manual clock, so minutes pass without waiting, while attempt
 * and connect limits run in real time. A shared fixture holds the clock, hook and token store; a
 * test that needs other addresses or limits replaces the router before it builds its client. The
 * smaller tests call the routing rules directly, without a server.
 */
#include "api/farwire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "api/detail/farwire_rules.h"
#include "api/telemetry_hook.h"
#include "session/secrets.h"
#include "support/black_hole.h"
#include "support/fake_farwire_api.h"
#include "support/manual_clock.h"
#include "support/run_binary.h"
#include "support/temp_config.h"

namespace kv::api {
namespace {

using kv::testing::ScopedEnv;

using namespace std::chrono_literals;
using kv::testing::FakeFarwireAPI;
using kv::testing::FakeResponse;

// Holds a handler back until the test lets it go (or a bounded time passed).
class Gate {
 public:
  // The predicate is checked under the lock, so an earlier Open() lets this return at once and a
  // spurious wakeup does not. After 5 s it returns anyway, so a handler cannot hang for good if
  // the gate stays shut.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return open_; });
  }
  // The flag changes under the mutex so that a waiter between its check and its sleep cannot miss
  // it. Nothing sets it back: once open, the gate lets later callers straight through.
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

constexpr const char* kToken = "fwt_0123456789abcdef";

// A router with a clock the test moves, whose notices are recorded.
class RouterFixture {
 protected:
  // Both reporters append to one list, so its order is the order in which notices of either kind
  // were raised. API errors come without a name and are stored as "api_error". The callbacks
  // capture this, so nothing may report through the hook once the fixture is gone.
  RouterFixture() {
    hook_->SetAPIErrorReporter([this](base::Json p) {
      std::lock_guard lk(mu_);
      notices_.emplace_back("api_error", std::move(p));
    });
    hook_->SetAPIEventReporter([this](const std::string& name, base::Json p) {
      std::lock_guard lk(mu_);
      notices_.emplace_back(name, std::move(p));
    });
  }

  // Routers made here share the fixture's hook, clock and store, so a replacement reports to the
  // same list and sees the same token. An empty pinned address leaves both hosts in play.
  std::shared_ptr<FarwireRouter> Router(std::string primary, std::string secondary,
                                        std::chrono::milliseconds attempt = 2000ms,
                                        std::string pinned = "") {
    return std::make_shared<FarwireRouter>(FarwireRouter::Options{.primary = std::move(primary),
                                                                  .secondary = std::move(secondary),
                                                                  .attempt_timeout = attempt,
                                                                  .hook = hook_,
                                                                  .clock = clock_,
                                                                  .pinned = std::move(pinned),
                                                                  .store = store_});
  }
  void Advance(std::chrono::seconds d) { clock_->Advance(d); }
  FarwireRouter::Clock::time_point Now() const { return clock_->Now(); }
  // Returns a copy made under the lock, so a test can walk through it while other threads still
  // add notices.
  std::vector<std::pair<std::string, base::Json>> Notices() {
    std::lock_guard lk(mu_);
    return notices_;
  }
  void ClearNotices() {
    std::lock_guard lk(mu_);
    notices_.clear();
  }

  std::shared_ptr<kv::testing::ManualClock> clock_ = kv::testing::NewManualClock();
  // Must stay below clock_, because members are initialised in the order of their declaration.
  const FarwireRouter::Clock::time_point start_ = clock_->Now();
  std::mutex mu_;
  std::vector<std::pair<std::string, base::Json>> notices_;
  // Declared after the mutex and the list its callbacks write to, so the fixture lets go of it
  // before they are destroyed.
  std::shared_ptr<TelemetryHook> hook_ = std::make_shared<TelemetryHook>();
  // Where the routers keep the service token.
  std::shared_ptr<session::Store> store_ = std::make_shared<session::Store>();
};

// Two fake hosts behind a router, and a stored token.
class FarwireTest : public kv::testing::ConfigTest, public RouterFixture {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs without the stored
  // token.
  void SetUp() override { ASSERT_TRUE(session::SaveFarwireToken(*store_, kToken)); }

  // The local port is a string while the remote port is a number, so the client has to accept both
  // forms; the failover test reads "25565" back as an integer. The function is static so that
  // handlers without a capture can call it.
  static FakeResponse TunnelReply(const std::string& id) {
    return FakeResponse::Json({{"success", true},
                               {"tunnel",
                                {{"id", id},
                                 {"control_host", "node1.farwire.net:7000"},
                                 {"control_token", "ctl"},
                                 {"local_port", "25565"},
                                 {"remote_port", 41000},
                                 {"protocol", "tcp"},
                                 {"extra_ports", {{{"id", "p1"}, {"remote_port", 41001}}}}}}});
  }

  Gate gate_;  // before fw_: handlers held back by it may still run while fw_ shuts down
  FakeFarwireAPI fw_;
  Context ctx_ = Context::Background();
  // Takes its addresses from fw_, so it has to be declared after it.
  std::shared_ptr<FarwireRouter> router_ = Router(fw_.PrimaryURL(), fw_.SecondaryURL());
};

// These tests have no servers: they feed outcomes to the router by hand through MarkFailure and
// MarkSuccess.
class FarwireRouterTest : public ::testing::Test, public RouterFixture {};

// The wait starts at 60 s and doubles to 120 and 240; the next step, 480, is cut to 300 and stays
// there. The clock stands still, so each down-until time is the start plus the latest wait, not
// the sum of all waits.
TEST_F(FarwireRouterTest, BackoffDoublesUpToFiveMinutesAndSuccessResetsIt) {
  auto r = Router("https://a.example//", "https://b.example");
  // Both trailing slashes must go, since the request paths begin with one themselves.
  EXPECT_EQ(r->Base(FarwireHost::kPrimary), "https://a.example");
  const std::chrono::seconds want[] = {60s, 120s, 240s, 300s, 300s};
  for (auto w : want) {
    r->MarkFailure(FarwireHost::kPrimary);
    EXPECT_EQ(r->Backoff(FarwireHost::kPrimary), w);
    EXPECT_EQ(r->DownUntil(FarwireHost::kPrimary), start_ + w);
  }
  EXPECT_EQ(r->Pick(), FarwireHost::kSecondary);
  r->MarkSuccess(FarwireHost::kPrimary);  // it was current already: no notice
  EXPECT_EQ(r->Backoff(FarwireHost::kPrimary), FarwireRouter::Clock::duration::zero());
  EXPECT_EQ(r->Pick(), FarwireHost::kPrimary);
  EXPECT_TRUE(Notices().empty());
}

TEST_F(FarwireRouterTest, PicksTheHostThatComesBackFirst) {
  {
    auto r = Router("", "");  // equal down-until times: the secondary
    // Both hosts are down until second 60. At second 1 neither is available and the tie goes to
    // the secondary. At second 60 exactly the primary is picked again, so the end of the wait
    // already counts as up.
    r->MarkFailure(FarwireHost::kPrimary);
    r->MarkFailure(FarwireHost::kSecondary);
    Advance(1s);
    EXPECT_EQ(r->Pick(), FarwireHost::kSecondary);
    Advance(59s);
    EXPECT_EQ(r->Pick(), FarwireHost::kPrimary);  // the primary's time is up
  }
  {
    auto r = Router("", "");  // the primary comes back earlier
    // Counted from here, the primary is down until second 60 and the secondary until second 61. At
    // second 2 both are still down, and the one due back earlier wins.
    r->MarkFailure(FarwireHost::kPrimary);
    Advance(1s);
    r->MarkFailure(FarwireHost::kSecondary);
    Advance(1s);
    EXPECT_EQ(r->Pick(), FarwireHost::kPrimary);
  }
  {
    auto r = Router("", "");  // a success on the other host makes it current and says so
    r->MarkSuccess(FarwireHost::kSecondary);
    EXPECT_EQ(r->Current(), FarwireHost::kSecondary);
    // The list was not cleared before, so a size of one also shows that the MarkFailure calls
    // above raised no notice.
    auto notices = Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, "api_endpoint_switch");
    EXPECT_EQ(notices[0].second, (base::Json{{"from", "primary"}, {"to", "secondary"}}));
  }
}

// The reached flag says whether the host may have received the request. Repeating a GET or DELETE
// does no harm, so they may move to the other host either way, but a repeated POST could add a
// port twice. The telemetry path is exempt from this, and its case does not matter.
TEST(FarwireReplayTest, OnlyPostsThatMayHaveArrivedStayOnOneHost) {
  struct Case {
    const char* method;
    const char* path;
    bool reached;
    bool want;
  };
  const Case cases[] = {
      {"GET", "/api/agent/tunnel/t", true, true},
      {"DELETE", "/api/agent/tunnel/t/extra-ports/p", true, true},
      {"POST", "/api/agent/tunnel/t/extra-ports", true, false},
      {"POST", "/api/agent/tunnel/t/extra-ports", false, true},
      {"POST", "/api/agent/TELEMETRY", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::CanReplay(c.method, c.path, c.reached), c.want) << c.method << c.path;
  }
}

// A request counts as not reached only when name lookup, TLS or the connect failed, since nothing
// was sent then. A timeout or a reset leaves it open, so both count as reached and hold back a
// POST. The first row carries a DNS error yet reads as cancelled: the caller's state takes
// precedence over the error.
TEST(FarwireReplayTest, ClassifiesTransportFailures) {
  struct Case {
    bool caller_done;
    Error err;
    const char* reason;
    bool reached;
  };
  const Case cases[] = {
      {true, Error("x", &net::ErrDNS), "canceled by caller", true},
      {false, Error(ErrDeadlineExceeded), "timeout after 12s", true},
      {false, Error("no such host", &net::ErrDNS), "dns: no such host", false},
      {false, Error("bad cert", &net::ErrTLS), "tls: failed to verify certificate: bad cert",
       false},
      {false, Error("refused", &net::ErrConnect), "dial: refused", false},
      {false, Error("connection reset"), "connection reset", true},
  };
  for (const auto& c : cases) {
    // The 12 s limit shows up only in the reason of the timeout row.
    auto got = detail::ClassifyTransportError(c.caller_done, c.err, c.err.What(), 12s);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.reached, c.reached) << c.reason;
  }
  // This format ends up in the timeout message, which the test with a 300 ms limit compares word
  // for word.
  EXPECT_EQ(detail::FormatDuration(300ms), "300ms");
  EXPECT_EQ(detail::FormatDuration(1500ms), "1.5s");
}

TEST_F(FarwireTest, PinnedBaseMakesOneAttemptWithoutNotices) {
  // The blanks and slashes around the pinned address are trimmed. It is the secondary's own
  // address, so that fake can count the single attempt, while an untouched primary shows that the
  // usual choice of host was skipped.
  router_ = Router(fw_.PrimaryURL(), fw_.SecondaryURL(), 2000ms, " " + fw_.SecondaryURL() + "// ");
  fw_.Secondary().Route("GET /api/agent/tunnel/{id}", FakeResponse{502, "", {}});
  auto c = NewDirectFarwireClient(kToken, router_);
  EXPECT_EQ(c.PinnedBase(), fw_.SecondaryURL());

  auto r = c.GetTunnel(ctx_, "t1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "farwire request failed (HTTP 502).");
  EXPECT_EQ(fw_.Secondary().Count("GET /api/agent/tunnel/t1"), 1);
  EXPECT_EQ(fw_.Primary().Requests().size(), 0u);
  EXPECT_EQ(router_->Backoff(FarwireHost::kSecondary), FarwireRouter::Clock::duration::zero());
  // An error notice is allowed here, but a failover or a switch would fail the test.
  for (const auto& [name, p] : Notices()) EXPECT_EQ(name, "api_error");
}

TEST_F(FarwireTest, FailsOverBacksOffAndSwitchesBack) {
  // Atomic because the handler reads it on a server thread while the test changes it.
  std::atomic<int> primary_status{503};
  fw_.Primary().Route("GET /api/agent/tunnel/{id}", [&](net::Request& req) {
    if (primary_status == 200) return TunnelReply(req.Param("id"));
    // The body is not JSON, so the reason in the notice has to come from the status alone.
    return FakeResponse{primary_status.load(), "<html>down</html>", {}};
  });
  fw_.Secondary().Route("GET /api/agent/tunnel/{id}",
                        [](net::Request& req) { return TunnelReply(req.Param("id")); });
  auto c = NewDirectFarwireClient(kToken, router_);
  auto& router = *router_;

  // First call ever: the primary fails, the GET goes to the secondary, which becomes current.
  auto r = c.GetTunnel(ctx_, "t1");
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_TRUE(r->tunnel);
  EXPECT_EQ(r->tunnel->control_host, "node1.farwire.net:7000");
  EXPECT_EQ(r->tunnel->local_port.Int(), 25565);
  ASSERT_EQ(r->tunnel->extra_ports.size(), 1u);
  EXPECT_EQ(router.Backoff(FarwireHost::kPrimary), 60s);
  EXPECT_EQ(router.Current(), FarwireHost::kSecondary);
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 2u);
  // The order matters: the failover is reported when the GET moves on, the switch only once the
  // secondary has succeeded.
  EXPECT_EQ(notices[0].first, "api_failover");
  EXPECT_EQ(notices[0].second["from"], "primary");
  EXPECT_EQ(notices[0].second["to"], "secondary");
  EXPECT_EQ(notices[0].second["reason"], "HTTP 503");
  EXPECT_EQ(notices[0].second["status"], 503);
  EXPECT_EQ(notices[0].second["endpoint"], "/api/agent/tunnel/t1");
  EXPECT_EQ(notices[1].first, "api_endpoint_switch");
  EXPECT_EQ(notices[1].second, (base::Json{{"from", "primary"}, {"to", "secondary"}}));

  // Within the 60 s the secondary is asked directly.
  ClearNotices();
  // The primary has 1 s of its 60 s left here. The 2 s added further down bring the total to 61 s,
  // just past the wait.
  Advance(59s);
  ASSERT_TRUE(c.GetTunnel(ctx_, "t2"));
  EXPECT_EQ(fw_.Primary().Count("GET /api/agent/tunnel/t2"), 0);
  EXPECT_EQ(fw_.Secondary().Count("GET /api/agent/tunnel/t2"), 1);
  EXPECT_TRUE(Notices().empty());

  // Once the back-off is over the primary is tried again; its success switches back.
  primary_status = 200;
  Advance(2s);
  ASSERT_TRUE(c.GetTunnel(ctx_, "t3"));
  EXPECT_EQ(fw_.Primary().Count("GET /api/agent/tunnel/t3"), 1);
  EXPECT_EQ(fw_.Secondary().Count("GET /api/agent/tunnel/t3"), 0);
  EXPECT_EQ(router.Current(), FarwireHost::kPrimary);
  EXPECT_EQ(router.Backoff(FarwireHost::kPrimary), FarwireRouter::Clock::duration::zero());
  notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].second, (base::Json{{"from", "secondary"}, {"to", "primary"}}));
}

// The handler holds the request beyond the 300 ms limit, so the primary has the POST and may still
// act on it. A second copy could add the port twice, so the caller gets the timeout as an error,
// and the primary is still marked as down.
TEST_F(FarwireTest, PostThatTimedOutIsNotReplayed) {
  router_ = Router(fw_.PrimaryURL(), fw_.SecondaryURL(), 300ms);
  fw_.Primary().Route("POST /api/agent/tunnel/{id}/extra-ports", [this](net::Request&) {
    gate_.Wait();
    return FakeResponse::Json({{"count", 1}});
  });
  auto c = NewDirectFarwireClient(kToken, router_);
  auto r = c.AddExtraPort(ctx_, "t1", 7777, "udp", "voice");
  // Opened before any assertion can end the test, so the handler need not sit out the gate's 5 s.
  gate_.Open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "could not reach farwire: timeout after 300ms");
  EXPECT_EQ(fw_.Secondary().Requests().size(), 0u);
  // The manual clock has not moved since the failure, so any back-off at all lies after Now().
  EXPECT_GT(router_->DownUntil(FarwireHost::kPrimary), Now());
  for (const auto& [name, p] : Notices()) EXPECT_NE(name, "api_failover");
}

TEST_F(FarwireTest, PostThatCouldNotConnectGoesToTheOtherHost) {
  // Nothing is expected to listen on this port, so the connect fails before any part of the POST
  // is sent, which is what allows the replay.
  router_ =
      Router("http://127.0.0.1:" + std::to_string(kv::testing::FreePort()), fw_.SecondaryURL());
  fw_.Secondary().Route("POST /api/agent/tunnel/{id}/extra-ports", [](net::Request& req) {
    auto body = base::ParseJson(req.body);
    return FakeResponse::Json(
        {{"port", {{"id", "p9"}, {"local_port", (*body)["local_port"]}, {"protocol", "udp"}}},
         {"count", 2},
         {"limit", 5}});
  });
  auto c = NewDirectFarwireClient(kToken, router_);
  auto r = c.AddExtraPort(ctx_, "t1", 7777, "udp", "");
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_TRUE(r->port);
  EXPECT_EQ(r->port->local_port.Int(), 7777);
  EXPECT_EQ(r->count, 2);
  auto reqs = fw_.Secondary().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The empty last argument of AddExtraPort is left out of the body instead of being sent as an
  // empty string.
  EXPECT_EQ(reqs[0].body, R"({"local_port":7777,"protocol":"udp"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kToken);
  auto notices = Notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0].first, "api_failover");
  EXPECT_TRUE(notices[0].second["reason"].get<std::string>().starts_with("dial: "));
  // Status 0 means that no HTTP answer came.
  EXPECT_EQ(notices[0].second["status"], 0);
}

// The connect has its own limit of about 5 s inside the 12 s attempt. Running into it counts as a
// dial failure, not as a timeout, and that decides the outcome: after a timeout this POST would
// have to stay on the primary.
TEST_F(FarwireTest, APrimaryThatNeverAnswersTheConnectIsLeftAfterFiveSeconds) {
  kv::testing::BlackHole hole;
  router_ = Router(hole.URL(), fw_.SecondaryURL(), 12s);  // the real limit of one attempt
  fw_.Secondary().Route("POST /api/agent/tunnel/{id}/extra-ports",
                        FakeResponse::Json({{"count", 1}, {"limit", 5}}));
  auto start = std::chrono::steady_clock::now();
  auto r = NewDirectFarwireClient(kToken, router_).AddExtraPort(ctx_, "t1", 7777, "udp", "");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->count, 1);
  // A POST that never reached the primary is sent to the secondary.
  EXPECT_EQ(fw_.Secondary().Count("POST /api/agent/tunnel/t1/extra-ports"), 1);
  // The lower bound shows that the connect was really waited for, the upper one that it was given
  // up well before the 12 s of the whole attempt.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 10s);
  auto notices = Notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0].first, "api_failover");
  EXPECT_TRUE(notices[0].second["reason"].get<std::string>().starts_with("dial: "))
      << notices[0].second;
}

TEST_F(FarwireTest, NeverGoesThroughAProxy) {
  kv::testing::FakeHttpServer proxy;
  // The proxy answers every path with a valid tunnel, so a request sent through it would succeed
  // and be noticed only by its id and by the proxy's own record.
  proxy.Route("/{rest...}", TunnelReply("from-proxy"));
  ScopedEnv env("http_proxy", proxy.URL());
  env.Set("https_proxy", proxy.URL());
  env.Set("no_proxy", std::nullopt);
  env.Set("NO_PROXY", std::nullopt);
  // A primary outside the loopback names that never use a proxy; nothing listens there.
  router_ =
      Router("http://127.0.0.2:" + std::to_string(kv::testing::FreePort()), fw_.SecondaryURL());
  fw_.Secondary().Route("GET /api/agent/tunnel/{id}",
                        [](net::Request& req) { return TunnelReply(req.Param("id")); });
  auto r = NewDirectFarwireClient(kToken, router_).GetTunnel(ctx_, "t1");
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_TRUE(r->tunnel);
  EXPECT_EQ(r->tunnel->id, "t1");
  EXPECT_TRUE(proxy.Requests().empty());
}

// An error text in the body is trimmed and used as it is. An empty or non-JSON body falls back to
// a fixed sentence for the status, or to the general one with the number, as for 501. A 404 also
// carries the not-found error behind its text, so callers can test for it with Is().
TEST_F(FarwireTest, RefusalsBecomeErrorsInTheServicesWords) {
  struct Case {
    int status;
    std::string body;
    std::string want;
    bool not_found;
  };
  const Case cases[] = {
      {404, R"({"error":"  Tunnel is gone  "})",
       "Tunnel is gone: tunnel or port not found on farwire", true},
      {404, "", "Tunnel or port not found.: tunnel or port not found on farwire", true},
      {400, "", "Request rejected (limit reached or invalid port).", false},
      {403, "<html>no</html>", "Not allowed for this account.", false},
      {409, R"({"error":"port in use"})", "port in use", false},
      {501, "", "farwire request failed (HTTP 501).", false},
  };
  auto c = NewDirectFarwireClient(kToken, router_);
  for (const auto& tc : cases) {
    // Each round registers the same pattern again and relies on the newest reply taking over.
    fw_.Primary().Route("DELETE /api/agent/tunnel/{id}/extra-ports/{port}",
                        FakeResponse{tc.status, tc.body, {}});
    auto r = c.DeleteExtraPort(ctx_, "t1", "p1");
    ASSERT_FALSE(r) << tc.status;
    EXPECT_EQ(r.error().What(), tc.want);
    EXPECT_EQ(Is(r.error(), ErrFarwireNotFound), tc.not_found) << tc.status;
  }
  // None of these says the host is failing: nothing went to the secondary.
  EXPECT_EQ(fw_.Secondary().Requests().size(), 0u);
  // A set, because 404 occurs twice in the table: six calls leave five different statuses.
  std::set<int> reported;
  for (const auto& [name, p] : Notices()) {
    if (name == "api_error") reported.insert(p["status"].get<int>());
  }
  EXPECT_EQ(reported, (std::set<int>{400, 403, 404, 409, 501}));
}

TEST_F(FarwireTest, UnauthorizedBlanksTheStoredToken) {
  fw_.Primary().Route("GET /api/agent/tunnel/{id}/extra-ports",
                      FakeResponse::Json({{"error", "bad token"}}, 401));
  // Only the router is passed in, so the token comes from the store the router was given. Once the
  // 401 has blanked it, the same call at the end can no longer make a client.
  auto c = NewDirectFarwireClientFromStore(router_);
  ASSERT_TRUE(c);
  auto r = c->ListExtraPorts(ctx_, "t1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrFarwireTokenInvalid));
  // The message is fixed: the "bad token" text from the body is not passed on.
  EXPECT_EQ(r.error().What(), "farwire token is no longer valid; reconnect farwire");
  EXPECT_EQ(session::LoadFarwireToken(*store_), "");
  EXPECT_FALSE(NewDirectFarwireClientFromStore(router_));
}

// The status 200 alone decides. A blank body gives an empty result, and an error text in the body
// arrives as a field next to the limits, so callers have to look at it themselves.
TEST_F(FarwireTest, SuccessWithBlankOrErrorBodyIsStillASuccess) {
  fw_.Primary().Route("GET /api/agent/tunnel/blank/extra-ports", FakeResponse{200, "  \n", {}});
  fw_.Primary().Route("GET /api/agent/tunnel/full/extra-ports",
                      FakeResponse::Json({{"error", "limit reached"}, {"limit", 3}, {"count", 3}}));
  auto c = NewDirectFarwireClient(kToken, router_);
  auto blank = c.ListExtraPorts(ctx_, "blank");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->ports.empty());
  EXPECT_EQ(blank->error, "");
  auto full = c.ListExtraPorts(ctx_, "full");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->error, "limit reached");
  EXPECT_EQ(full->limit, 3);
}

TEST_F(FarwireTest, IdsAreEscapedAsOnePathSegment) {
  // The catch-all route answers whatever path arrives, so wrong escaping shows in the recorded
  // target and not as a 404.
  fw_.Primary().Route("/{rest...}", FakeResponse::Json({{"success", true}}));
  auto c = NewDirectFarwireClient(kToken, router_);
  ASSERT_TRUE(c.GetTunnel(ctx_, "a/b c"));
  ASSERT_TRUE(c.DeleteExtraPort(ctx_, "t", "x?y"));
  auto reqs = fw_.Primary().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Left as it is, the slash would split the id into two segments, and the question mark in the
  // next id would start a query.
  EXPECT_EQ(reqs[0].target, "/api/agent/tunnel/a%2Fb%20c");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "");
  EXPECT_EQ(reqs[1].target, "/api/agent/tunnel/t/extra-ports/x%3Fy");
  EXPECT_EQ(reqs[1].method, "DELETE");
}

// Here the HTTP status is the result, even a 500. The POST goes on to the secondary although the
// primary answered it, because the telemetry path is exempt from the replay rule.
TEST_F(FarwireTest, TelemetryReturnsAnyStatusAndTriesBothHosts) {
  fw_.SetTelemetryStatus(500);
  auto c = NewDirectFarwireClient(kToken, router_);
  base::OrderedJson batch = {{"events", base::OrderedJson::array()}};
  auto r = c.PostTelemetry(ctx_, batch);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, 500);
  EXPECT_EQ(fw_.Primary().Count("POST /api/agent/telemetry"), 1);
  EXPECT_EQ(fw_.Secondary().Count("POST /api/agent/telemetry"), 1);
  // Failures of the telemetry upload are never reported, not even as failover.
  EXPECT_TRUE(Notices().empty());

  fw_.SetTelemetryStatus(401);
  // 600 s is more than the longest back-off of 300 s, so the failures above cannot influence which
  // host is asked next.
  Advance(600s);
  r = c.PostTelemetry(ctx_, batch);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 401);
  // A 401 blanks the token here as well, although the call itself counts as a success.
  EXPECT_EQ(session::LoadFarwireToken(*store_), "");
}

// With no status from either host there is nothing to return, so the connect failure becomes the
// error.
TEST_F(FarwireTest, TelemetryWithoutAnyHostIsAnError) {
  router_ = Router("http://127.0.0.1:" + std::to_string(kv::testing::FreePort()),
                   "http://127.0.0.1:" + std::to_string(kv::testing::FreePort()));
  auto r = NewDirectFarwireClient(kToken, router_).PostTelemetry(ctx_, base::OrderedJson::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("could not reach farwire: dial: ")) << r.error().What();
}

// A cancelled call says nothing about the host, so the primary gets no back-off. Even a GET, which
// could otherwise be repeated, is not sent on, since nobody waits for the answer any more.
TEST_F(FarwireTest, CancelledCallerIsNeitherMarkedNorReplayed) {
  fw_.Primary().Route("GET /api/agent/tunnel/{id}", [this](net::Request&) {
    gate_.Wait();
    return TunnelReply("t");
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // GetTunnel blocks this thread, so a second one cancels. The 100 ms give the request time to
  // reach the handler and stay well under the 2 s attempt limit, which would otherwise end the
  // call first. The jthread joins before the variables it refers to go away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto r = NewDirectFarwireClient(kToken, router_).GetTunnel(ctx, "t1");
  gate_.Open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().What();
  EXPECT_EQ(fw_.Secondary().Requests().size(), 0u);
  EXPECT_EQ(router_->Backoff(FarwireHost::kPrimary), FarwireRouter::Clock::duration::zero());
}

}  // namespace
}  // namespace kv::api
