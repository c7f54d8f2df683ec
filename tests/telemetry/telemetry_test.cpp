/*
 * Drives a Telemetry object against a fake Farwire API with two hosts, and checks what stays
 * queued and what is sent. Events enter through Track, the session calls or the API client's hook;
 * tests observe them in Queued() or in the batches the fake recorded. Telemetry and its router
 * share one preference store, so changing the token or the enabled preference there steers both
 * sending and queueing. Tests that count sends keep below twenty events or fill the queue with
 * QueueUnsent first, because the twentieth event starts a flush by itself. Pauses and session
 * lengths follow the manual clock, while the periodic loop runs in real time.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "api/farwire.h"
#include "api/telemetry_hook.h"
#include "session/secrets.h"
#include "session/store.h"
#include "support/fake_farwire_api.h"
#include "support/manual_clock.h"
#include "support/temp_config.h"
#include "support/wait.h"

namespace kv::telemetry {
namespace {

using namespace std::chrono_literals;
using kv::testing::FakeFarwireAPI;

using kv::testing::WaitUntil;

// Telemetry aimed at two fake agent API hosts, with a linked Farwire account and a clock the
// test moves.
class TelemetryTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session::SaveFarwireToken(*store_, "fwt_linkedtoken"));
    tel_ = Make();
  }

  // In `tel_ = Make()` the new object is built before the old one is destroyed, so for a moment
  // both hold the same hook, store and clock.
  std::unique_ptr<Telemetry> Make(std::chrono::milliseconds flush_every = 60s) {
    return std::make_unique<Telemetry>(Telemetry::Options{.device_id = "device-1",
                                                          .farwire = farwire_,
                                                          .hook = hook_,
                                                          .flush_every = flush_every,
                                                          .clock = clock_,
                                                          .store = store_});
  }
  void Advance(std::chrono::milliseconds d) { clock_->Advance(d); }
  // Numbers the events `first` to `first + n - 1` in the payload, so a test can tell which ones
  // were kept or sent: TrackN(20, 20) gives 20 to 39.
  void TrackN(int n, int first = 0) {
    for (int i = first; i < first + n; ++i) tel_->Track("test_event", {{"i", i}});
  }
  base::Json Queued() const { return tel_->Queued(); }
  // Tracks without a linked account, so nothing is sent, and waits for the flushes that the
  // events started to give up.
  void QueueUnsent(int n) {
    ASSERT_TRUE(session::SaveFarwireToken(*store_, ""));
    TrackN(n);
    // The token may come back only after Stop() has waited for the running flushes; one still
    // under way could otherwise find it and send. The object stays usable: tests go on to call
    // Flush and Track on it.
    tel_->Stop();
    ASSERT_TRUE(session::SaveFarwireToken(*store_, "fwt_linkedtoken"));
  }

  // Comes before farwire_, whose initializer asks it for both URLs.
  FakeFarwireAPI fw_;
  Context ctx_ = Context::Background();
  std::shared_ptr<kv::testing::ManualClock> clock_ = kv::testing::NewManualClock();
  std::shared_ptr<api::TelemetryHook> hook_ = std::make_shared<api::TelemetryHook>();
  // The preferences and the service token of telemetry and of its router.
  std::shared_ptr<session::Store> store_ = std::make_shared<session::Store>();
  std::shared_ptr<api::FarwireRouter> farwire_ = std::make_shared<api::FarwireRouter>(
      api::FarwireRouter::Options{.primary = fw_.PrimaryURL(),
                                  .secondary = fw_.SecondaryURL(),
                                  .attempt_timeout = 2s,
                                  .store = store_});
  // Declared last and so destroyed first, while the fake it sends to still exists.
  std::unique_ptr<Telemetry> tel_;
};

TEST_F(TelemetryTest, OnlyTheExactValueTrueEnablesIt) {
  struct Case {
    const char* value;  // nullptr: never set
    bool enabled;
  };
  // The unset case has to stay first: all rounds share one store, and nothing here removes a
  // preference once it is set.
  const Case cases[] = {{nullptr, true},  {"true", true},   {"TRUE", false},
                        {"false", false}, {" true", false}, {"1", false}};
  for (const auto& c : cases) {
    // A new object for each round starts with an empty queue, so the sizes below do not add up
    // over the cases.
    tel_ = Make();
    if (c.value) {
      ASSERT_TRUE(store_->SetPrefs({{"telemetry_enabled", c.value}}));
    }
    // Three events are too few to start a flush, so the queue still holds them when it is counted.
    TrackN(3);
    EXPECT_EQ(Queued().size(), c.enabled ? 3u : 0u) << (c.value ? c.value : "unset");
  }
}

TEST_F(TelemetryTest, TheTwentiethEventSendsABatch) {
  TrackN(19);
  // That nothing is sent cannot be waited for, so this gives a flush started too early the time to
  // show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fw_.Batches().empty());

  // One event numbered 19, the twentieth in all, which continues the run that the loop below
  // checks.
  TrackN(1, 19);
  ASSERT_TRUE(fw_.WaitForBatches(1, 5s));
  auto batch = fw_.Batches()[0];
  EXPECT_EQ(batch["_authorization"], "Bearer fwt_linkedtoken");
  EXPECT_EQ(batch["device_id"], "device-1");
  EXPECT_EQ(batch["platform"], "windows");
  EXPECT_EQ(batch["app_version"], "3.37.8.0");
  // The form of a random (version 4) UUID, whose third group starts with 4.
  EXPECT_TRUE(std::regex_match(batch["session_id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-"
                                          "[0-9a-f]{12}")));
  ASSERT_EQ(batch["events"].size(), 20u);
  for (int i = 0; i < 20; ++i) {
    const auto& e = batch["events"][i];
    EXPECT_EQ(e["event"], "test_event");
    // Track adds "app" to what the caller passed.
    EXPECT_EQ(e["payload"], (base::Json{{"i", i}, {"app", "kestrovago"}}));
    EXPECT_TRUE(std::regex_match(e["ts"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  }
  // The fake can have the batch before telemetry has handled the reply, and only then do the
  // events leave the queue, so this has to wait.
  EXPECT_TRUE(WaitUntil([this] { return Queued().empty(); }));
}

TEST_F(TelemetryTest, TheQueueKeepsTheNewest200AndNothingGoesOutWithoutAToken) {
  ASSERT_TRUE(session::SaveFarwireToken(*store_, ""));
  TrackN(230);
  // Waits for the flushes that the events started, so none is still under way when the batches are
  // checked.
  tel_->Stop();
  auto q = Queued();
  ASSERT_EQ(q.size(), 200u);
  // 230 events into 200 places push out the oldest 30, numbers 0 to 29, and leave 30 to 229.
  EXPECT_EQ(q.front()["payload"]["i"], 30);
  EXPECT_EQ(q.back()["payload"]["i"], 229);
  EXPECT_TRUE(fw_.Batches().empty());
}

TEST_F(TelemetryTest, ABatchHoldsAtMostFiftyEvents) {
  QueueUnsent(120);
  tel_->Flush(ctx_);
  tel_->Flush(ctx_);
  // Two flushes take 50 each, and 120 - 100 leaves 20 for the third.
  EXPECT_EQ(Queued().size(), 20u);
  tel_->Flush(ctx_);
  auto batches = fw_.Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0]["events"].size(), 50u);
  // The second batch starts where the first ended, so the oldest events go first.
  EXPECT_EQ(batches[1]["events"][0]["payload"]["i"], 50);
  EXPECT_EQ(batches[2]["events"].size(), 20u);
  EXPECT_TRUE(Queued().empty());
  tel_->Flush(ctx_);  // nothing left: nothing sent
  EXPECT_EQ(fw_.Batches().size(), 3u);
}

TEST_F(TelemetryTest, EventsQueuedDuringASendAreNeverDroppedAsSent) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the reply back until the test releases it; the five-second limit keeps the server from
  // hanging if that never happens.
  fw_.Primary().Route("POST /api/agent/telemetry", [&](net::Request&) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return release; });
    return kv::testing::FakeResponse::Json({{"ok", true}});
  });
  QueueUnsent(20);
  // Flush returns only after the reply, so it needs a thread of its own while the test fills the
  // queue.
  std::jthread flush([this] { tel_->Flush(ctx_); });
  // Once the request has arrived its batch is fixed, so the events tracked next cannot join it.
  ASSERT_TRUE(WaitUntil([this] { return fw_.Primary().Requests().size() == 1; }));
  TrackN(200, 20);  // pushes the 20 being sent out of the queue
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  flush.join();
  // The queue went from 0..19 to 20..219 during the send. Removing the first twenty by count after
  // the reply would leave 40..219, losing twenty events that were never sent.
  auto q = Queued();
  ASSERT_EQ(q.size(), 200u);
  EXPECT_EQ(q.front()["payload"]["i"], 20);
  EXPECT_EQ(q.back()["payload"]["i"], 219);
}

TEST_F(TelemetryTest, TooManyRequestsPausesSendingForFiveMinutes) {
  QueueUnsent(20);
  fw_.SetTelemetryStatus(429);
  tel_->Flush(ctx_);
  ASSERT_EQ(fw_.Batches().size(), 1u);
  // A 429 leaves the batch in the queue as well as starting the pause.
  EXPECT_EQ(Queued().size(), 20u);

  fw_.SetTelemetryStatus(200);
  TrackN(20, 20);  // would start a flush, but sending is paused
  tel_->Flush(ctx_);
  // 299 s is one second short of the pause; the 2 s further down bring it to 301 s.
  Advance(299s);
  tel_->Flush(ctx_);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fw_.Batches().size(), 1u);

  Advance(2s);
  tel_->Flush(ctx_);
  ASSERT_EQ(fw_.Batches().size(), 2u);
  // The 20 refused events and the 20 tracked during the pause fit in one batch of at most fifty.
  EXPECT_EQ(fw_.Batches()[1]["events"].size(), 40u);
  EXPECT_TRUE(Queued().empty());
}

TEST_F(TelemetryTest, ARefusedBatchIsOfferedAgain) {
  fw_.SetTelemetryStatus(400);
  TrackN(5);
  tel_->Flush(ctx_);
  tel_->Flush(ctx_);
  auto batches = fw_.Batches();
  ASSERT_EQ(batches.size(), 2u);
  // Unlike a 429, a 400 starts no pause: the second flush sends at once, with the same events.
  EXPECT_EQ(batches[0]["events"], batches[1]["events"]);
  EXPECT_EQ(Queued().size(), 5u);
}

TEST_F(TelemetryTest, TurningItOffKeepsWhatWasQueuedForLater) {
  TrackN(5);
  ASSERT_TRUE(store_->SetPrefs({{"telemetry_enabled", "false"}}));
  tel_->Flush(ctx_);
  // While it is off, Track queues nothing, so these five are lost and only the first five go out
  // later.
  TrackN(5, 5);
  EXPECT_TRUE(fw_.Batches().empty());
  EXPECT_EQ(Queued().size(), 5u);
  ASSERT_TRUE(store_->SetPrefs({{"telemetry_enabled", "true"}}));
  tel_->Flush(ctx_);
  ASSERT_EQ(fw_.Batches().size(), 1u);
  EXPECT_EQ(fw_.Batches()[0]["events"].size(), 5u);
}

TEST_F(TelemetryTest, APIClientNoticesBecomeEvents) {
  hook_->NotifyAPIError("GET", "/api/v1/servers/12/console?since=4", 500,
                        R"({"error":"boom","error_code":"E_DB"})");
  // If a failed telemetry send were reported, it would queue another event for the next send to
  // fail on.
  hook_->NotifyAPIError("POST", "/api/agent/telemetry", 500, "");  // never reported
  hook_->NotifyFarwireFailover("primary", "secondary", "GET", "/api/agent/tunnel/abc", 0,
                               "dial: refused");
  hook_->NotifyFarwireEndpointSwitch("primary", "secondary");
  auto q = Queued();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0]["event"], "api_error");
  // The query is cut off and the number in the path becomes {id}; error and error_code are taken
  // from the JSON reply body.
  EXPECT_EQ(q[0]["payload"], (base::Json{{"endpoint", "/api/v1/servers/{id}/console"},
                                         {"method", "GET"},
                                         {"status", 500},
                                         {"error", "boom"},
                                         {"error_code", "E_DB"},
                                         {"app", "kestrovago"}}));
  EXPECT_EQ(q[1]["event"], "api_failover");
  EXPECT_EQ(q[1]["payload"]["reason"], "dial: refused");
  EXPECT_EQ(q[2]["event"], "api_endpoint_switch");
  EXPECT_EQ(q[2]["payload"],
            (base::Json{{"from", "primary"}, {"to", "secondary"}, {"app", "kestrovago"}}));

  // Once telemetry is gone the hook drops what comes.
  tel_.reset();
  // Nothing is asserted: the fixture's own pointer keeps the hook alive, and the call only has to
  // return without reaching the destroyed object.
  hook_->NotifyAPIError("GET", "/api/v1/other", 500, "");
}

TEST_F(TelemetryTest, TunnelSessionsReportTheirWholeSeconds) {
  tel_->SessionStart("s1", "udp");
  tel_->SessionStart("s2", "tcp");
  Advance(75900ms);
  tel_->SessionEnd("s1", "user_stop");
  tel_->SessionEnd("s1", "user_stop");  // already ended
  tel_->SessionEnd("nope", "user_stop");
  auto q = Queued();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0]["event"], "tunnel_session_start");
  EXPECT_EQ(q[0]["payload"], (base::Json{{"protocol", "udp"}, {"app", "kestrovago"}}));
  EXPECT_EQ(q[2]["event"], "tunnel_session_end");
  // 75.9 s is cut to 75, not rounded to 76. SessionEnd is not given the protocol, so it comes from
  // what SessionStart remembered.
  EXPECT_EQ(q[2]["payload"], (base::Json{{"duration_s", 75},
                                         {"protocol", "udp"},
                                         {"end_reason", "user_stop"},
                                         {"app", "kestrovago"}}));
}

TEST_F(TelemetryTest, TheCallersPayloadIsLeftAlone) {
  base::Json payload = {{"protocol", "tcp"}};
  tel_->Track("tunnel_start_failed", payload);
  EXPECT_EQ(payload, (base::Json{{"protocol", "tcp"}}));
  tel_->Track("no_payload");
  auto q = Queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1]["payload"], (base::Json{{"app", "kestrovago"}}));
}

TEST_F(TelemetryTest, AppStartPayloadDescribesThisProgram) {
  auto p = AppStartPayload();
  EXPECT_EQ(p["os_version"], "windows");
  EXPECT_EQ(p["arch"], "amd64");
  // Cores and time zone depend on the machine that runs the test, so only a lower bound and a
  // non-empty name can be asked for.
  EXPECT_GE(p["cpu_cores"].get<int>(), 1);
  EXPECT_FALSE(p["timezone"].get<std::string>().empty());
}

TEST_F(TelemetryTest, TheLoopSendsNothingAtStartAndEndsWithItsContext) {
  // Five events never reach the twenty that start a flush, so whatever is sent here comes from the
  // loop.
  tel_ = Make(600ms);
  TrackN(5);
  auto [ctx, cancel] = WithCancel(Context::Background());
  tel_->StartLoop(ctx);
  // Well inside the first 600 ms period, so a batch here would mean that the loop sends as it
  // starts.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fw_.Batches().empty());
  // Each period sends what is queued.
  ASSERT_TRUE(fw_.WaitForBatches(1, 5s));
  EXPECT_EQ(fw_.Batches()[0]["events"].size(), 5u);
  EXPECT_TRUE(WaitUntil([this] { return Queued().empty(); }));
  cancel();
  TrackN(5, 5);
  std::this_thread::sleep_for(1500ms);  // more than two periods
  EXPECT_EQ(fw_.Batches().size(), 1u);
  EXPECT_EQ(Queued().size(), 5u);
}

}  // namespace
}  // namespace kv::telemetry
