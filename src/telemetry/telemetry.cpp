#include "telemetry/telemetry.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/farwire.h"
#include "api/telemetry_hook.h"
#include "base/crypto.h"
#include "session/store.h"

namespace kv::telemetry {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFlushEvery = std::chrono::seconds(60);
constexpr auto kFlushLimit = std::chrono::seconds(25);
constexpr auto kRateLimitPause = std::chrono::minutes(5);

struct QueuedEvent {
  std::string event;
  std::string ts;
  base::Json payload;
  std::uint64_t seq = 0;  // order of Track calls
};

struct OpenSession {
  Clock::time_point started;
  std::string protocol;
};

struct Task {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct State {
  std::mutex mu;  // guards the fields up to `clock`
  std::string device_id;
  const std::string session_id = base::NewUUID();
  std::deque<QueuedEvent> queue;
  std::uint64_t next_seq = 0;
  bool flushing = false;
  Clock::time_point paused_until{};
  std::map<std::string, OpenSession> sessions;
  std::function<Clock::time_point()> clock;

  std::mutex tasks_mu;  // guards the fields below; never held while joining
  Context lifetime = Context::Background();
  CancelFunc end_lifetime;
  std::vector<Task> flushes;
  CancelFunc end_loop;
  std::jthread loop;
};

State& state() {
  // Lives for the process: reporters may still fire while the program exits.
  static State* s = [] {
    auto* st = new State;
    auto [ctx, cancel] = WithCancel(Context::Background());
    st->lifetime = std::move(ctx);
    st->end_lifetime = std::move(cancel);
    return st;
  }();
  return *s;
}

Clock::time_point nowLocked(const State& s) { return s.clock ? s.clock() : Clock::now(); }

bool enabled() { return session::GetPref("telemetry_enabled", "true").value_or("false") == "true"; }

std::string utcNow() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr)));
}

base::OrderedJson eventJson(const QueuedEvent& e) {
  base::OrderedJson j = {{"event", e.event}, {"ts", e.ts}};
  if (e.payload.is_object() && !e.payload.empty()) {
    j["payload"] = base::OrderedJson::parse(base::DumpJson(e.payload));
  }
  return j;
}

base::OrderedJson batchJson(const std::string& device_id, const std::string& session_id,
                            const std::vector<QueuedEvent>& events) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& e : events) list.push_back(eventJson(e));
  return {{"device_id", device_id},
          {"session_id", session_id},
          {"platform", "windows"},
          {"app_version", std::string(api::kAppVersion)},
          {"events", std::move(list)}};
}

// Runs one flush on a thread of its own, which Stop joins.
void spawnFlush() {
  auto& s = state();
  std::vector<Task> finished;
  std::lock_guard lk(s.tasks_mu);
  for (auto it = s.flushes.begin(); it != s.flushes.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = s.flushes.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  s.flushes.push_back({std::jthread([ctx = s.lifetime, done] {
                         Flush(ctx);
                         done->store(true);
                       }),
                       done});
  // `finished` joins its already ended threads once the lock is released.
}

}  // namespace

void Init(const std::string& device_id) {
  auto& s = state();
  {
    std::lock_guard lk(s.mu);
    s.device_id = device_id;
  }
  api::SetAPIErrorReporter([](base::Json payload) { Track("api_error", std::move(payload)); });
  api::SetAPIEventReporter(
      [](const std::string& event, base::Json payload) { Track(event, std::move(payload)); });
}

void Track(const std::string& event, base::Json payload) {
  if (!enabled()) return;
  if (!payload.is_object()) payload = base::Json::object();
  payload["app"] = "kestrovago";
  auto& s = state();
  bool start_flush = false;
  {
    std::lock_guard lk(s.mu);
    s.queue.push_back({event, utcNow(), std::move(payload), s.next_seq++});
    while (s.queue.size() > kMaxQueued) s.queue.pop_front();
    // A flush that is running or paused would return at once; no need to start one.
    start_flush = s.queue.size() >= kFlushAt && !s.flushing && nowLocked(s) >= s.paused_until;
  }
  if (start_flush) spawnFlush();
}

void Flush(const Context& ctx) {
  if (!enabled()) return;
  auto& s = state();
  std::vector<QueuedEvent> batch;
  std::string device_id;
  {
    std::lock_guard lk(s.mu);
    if (s.flushing || s.queue.empty() || nowLocked(s) < s.paused_until) return;
    s.flushing = true;
    size_t n = std::min(s.queue.size(), kMaxBatch);
    batch.assign(s.queue.begin(), s.queue.begin() + static_cast<std::ptrdiff_t>(n));
    device_id = s.device_id;
  }
  struct ClearFlag {
    State& s;
    ~ClearFlag() {
      std::lock_guard lk(s.mu);
      s.flushing = false;
    }
  } clear{s};

  auto client = api::NewDirectFarwireClientFromStore();
  if (!client) return;  // no linked Farwire account: everything stays queued
  auto [send_ctx, cancel] = WithTimeout(ctx, kFlushLimit);
  auto status = client->PostTelemetry(send_ctx, batchJson(device_id, s.session_id, batch));
  if (!status) return;
  std::lock_guard lk(s.mu);
  if (*status >= 200 && *status <= 299) {
    // Only what was sent leaves the queue: when the cap pushed sent events out meanwhile, the
    // unsent ones now at the head stay.
    const std::uint64_t last_sent = batch.back().seq;
    while (!s.queue.empty() && s.queue.front().seq <= last_sent) s.queue.pop_front();
  } else if (*status == 429) {
    s.paused_until = nowLocked(s) + kRateLimitPause;
  }
}

void StartLoop(const Context& ctx) {
  auto& s = state();
  std::jthread old;
  {
    std::lock_guard lk(s.tasks_mu);
    s.end_loop();
    old = std::move(s.loop);
  }
  old = std::jthread();  // joins the previous loop
  std::lock_guard lk(s.tasks_mu);
  auto [loop_ctx, cancel] = WithCancel(ctx);
  s.end_loop = std::move(cancel);
  s.loop = std::jthread([loop_ctx] {
    while (!loop_ctx.WaitFor(kFlushEvery)) Flush(loop_ctx);
  });
}

void Stop() {
  auto& s = state();
  std::vector<Task> flushes;
  std::jthread loop;
  {
    std::lock_guard lk(s.tasks_mu);
    s.end_loop();
    s.end_lifetime();
    flushes.swap(s.flushes);
    loop = std::move(s.loop);
    // Later events may start flushes again.
    auto [ctx, cancel] = WithCancel(Context::Background());
    s.lifetime = std::move(ctx);
    s.end_lifetime = std::move(cancel);
  }
  // Leaving the scope joins every thread; none of them needs tasks_mu to finish.
}

void SessionStart(const std::string& session_id, const std::string& protocol) {
  auto& s = state();
  {
    std::lock_guard lk(s.mu);
    s.sessions[session_id] = {nowLocked(s), protocol};
  }
  Track("tunnel_session_start", {{"protocol", protocol}});
}

void SessionEnd(const std::string& session_id, const std::string& end_reason) {
  auto& s = state();
  OpenSession open;
  std::int64_t seconds = 0;
  {
    std::lock_guard lk(s.mu);
    auto it = s.sessions.find(session_id);
    if (it == s.sessions.end()) return;
    open = it->second;
    s.sessions.erase(it);
    seconds = std::chrono::duration_cast<std::chrono::seconds>(nowLocked(s) - open.started).count();
  }
  Track("tunnel_session_end",
        {{"duration_s", seconds}, {"protocol", open.protocol}, {"end_reason", end_reason}});
}

base::Json AppStartPayload() {
  char zone[64] = {0};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(zone, sizeof(zone), "%Z", &local);
  return {{"os_version", "windows"},
          {"arch", "amd64"},
          {"cpu_cores", std::max(1u, std::thread::hardware_concurrency())},
          {"timezone", std::string(zone)}};
}

base::Json QueuedForTesting() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  base::Json list = base::Json::array();
  for (const auto& e : s.queue) {
    list.push_back({{"event", e.event}, {"ts", e.ts}, {"payload", e.payload}});
  }
  return list;
}

void ResetForTesting() {
  Stop();
  api::SetAPIErrorReporter(nullptr);
  api::SetAPIEventReporter(nullptr);
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.device_id.clear();
  s.queue.clear();
  s.flushing = false;
  s.paused_until = {};
  s.sessions.clear();
  s.clock = nullptr;
}

void SetClockForTesting(std::function<Clock::time_point()> now) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.clock = std::move(now);
}

}  // namespace kv::telemetry
