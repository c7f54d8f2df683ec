#include "telemetry/telemetry.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/task_group.h"
#include "base/version.h"
#include "platform/timezone.h"
#include "session/store.h"

namespace kv::telemetry {

namespace {

using Clock = std::chrono::steady_clock;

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

bool enabled(const session::Store& store) {
  return store.GetPref("telemetry_enabled", "true").value_or("false") == "true";
}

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
          {"app_version", std::string(kv::kVersion)},
          {"events", std::move(list)}};
}

}  // namespace

struct Telemetry::Core {
  explicit Core(Options o) : opts(std::move(o)) {}

  Clock::time_point now() const { return opts.clock->Now(); }
  void Track(const std::string& event, base::Json payload);
  void Flush(const Context& ctx);
  void StartLoop(const Context& ctx);
  // Ends the loop and every flush and waits for them; `for_good` refuses new ones after.
  void Stop(bool for_good);
  void spawnFlush();

  const Options opts;
  const std::string session_id = base::NewUUID();

  mutable std::mutex mu;  // guards the fields up to `sessions`
  std::deque<QueuedEvent> queue;
  std::uint64_t next_seq = 0;
  bool flushing = false;
  Clock::time_point paused_until{};
  std::map<std::string, OpenSession> sessions;

  std::mutex tasks_mu;  // guards the fields below; never held while joining
  std::unique_ptr<base::TaskGroup> tasks = std::make_unique<base::TaskGroup>();
  CancelFunc end_loop;
};

void Telemetry::Core::spawnFlush() {
  std::lock_guard lk(tasks_mu);
  if (tasks) tasks->Spawn([this](const Context& ctx) { Flush(ctx); });
}

void Telemetry::Core::Track(const std::string& event, base::Json payload) {
  if (!enabled(*opts.store)) return;
  if (!payload.is_object()) payload = base::Json::object();
  payload["app"] = "kestrovago";
  bool start_flush = false;
  {
    std::lock_guard lk(mu);
    queue.push_back({event, utcNow(), std::move(payload), next_seq++});
    while (queue.size() > kMaxQueued) queue.pop_front();
    // A flush that is running or paused would return at once; no need to start one.
    start_flush = queue.size() >= kFlushAt && !flushing && now() >= paused_until;
  }
  if (start_flush) spawnFlush();
}

void Telemetry::Core::Flush(const Context& ctx) {
  if (!enabled(*opts.store) || !opts.farwire) return;
  std::vector<QueuedEvent> batch;
  {
    std::lock_guard lk(mu);
    if (flushing || queue.empty() || now() < paused_until) return;
    flushing = true;
    size_t n = std::min(queue.size(), kMaxBatch);
    batch.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
  }
  struct ClearFlag {
    Core& c;
    ~ClearFlag() {
      std::lock_guard lk(c.mu);
      c.flushing = false;
    }
  } clear{*this};

  auto client = api::NewDirectFarwireClientFromStore(opts.farwire);
  if (!client) return;  // no linked Farwire account: everything stays queued
  auto [send_ctx, cancel] = WithTimeout(ctx, kFlushLimit);
  auto status = client->PostTelemetry(send_ctx, batchJson(opts.device_id, session_id, batch));
  if (!status) return;
  std::lock_guard lk(mu);
  if (*status >= 200 && *status <= 299) {
    // Only what was sent leaves the queue: when the cap pushed sent events out meanwhile, the
    // unsent ones now at the head stay.
    const std::uint64_t last_sent = batch.back().seq;
    while (!queue.empty() && queue.front().seq <= last_sent) queue.pop_front();
  } else if (*status == 429) {
    paused_until = now() + kRateLimitPause;
  }
}

void Telemetry::Core::StartLoop(const Context& ctx) {
  auto [loop_ctx, cancel] = WithCancel(ctx);
  std::lock_guard lk(tasks_mu);
  if (!tasks) return;
  end_loop = std::move(cancel);  // ends the loop started before, if any
  tasks->Spawn([this, loop_ctx](const Context&) {
    while (!loop_ctx.WaitFor(opts.flush_every)) Flush(loop_ctx);
  });
}

void Telemetry::Core::Stop(bool for_good) {
  std::unique_ptr<base::TaskGroup> old;
  {
    std::lock_guard lk(tasks_mu);
    end_loop();
    old = std::move(tasks);
    if (!for_good) tasks = std::make_unique<base::TaskGroup>();
  }
  old.reset();  // cancels the flushes and joins everything
}

Telemetry::Telemetry(Options opts) : core_(std::make_shared<Core>(std::move(opts))) {
  if (const auto& hook = core_->opts.hook) {
    // The hook may outlive this object; a notice that arrives after it is dropped.
    std::weak_ptr<Core> weak = core_;
    hook->SetAPIErrorReporter([weak](base::Json payload) {
      if (auto c = weak.lock()) c->Track("api_error", std::move(payload));
    });
    hook->SetAPIEventReporter([weak](const std::string& event, base::Json payload) {
      if (auto c = weak.lock()) c->Track(event, std::move(payload));
    });
  }
}

Telemetry::~Telemetry() {
  if (const auto& hook = core_->opts.hook) {
    hook->SetAPIErrorReporter(nullptr);
    hook->SetAPIEventReporter(nullptr);
  }
  core_->Stop(true);
}

void Telemetry::Track(const std::string& event, base::Json payload) {
  core_->Track(event, std::move(payload));
}

void Telemetry::Flush(const Context& ctx) { core_->Flush(ctx); }

void Telemetry::StartLoop(const Context& ctx) { core_->StartLoop(ctx); }

void Telemetry::Stop() { core_->Stop(false); }

void Telemetry::SessionStart(const std::string& session_id, const std::string& protocol) {
  {
    std::lock_guard lk(core_->mu);
    core_->sessions[session_id] = {core_->now(), protocol};
  }
  Track("tunnel_session_start", {{"protocol", protocol}});
}

void Telemetry::SessionEnd(const std::string& session_id, const std::string& end_reason) {
  OpenSession open;
  std::int64_t seconds = 0;
  {
    std::lock_guard lk(core_->mu);
    auto it = core_->sessions.find(session_id);
    if (it == core_->sessions.end()) return;
    open = it->second;
    core_->sessions.erase(it);
    seconds = std::chrono::duration_cast<std::chrono::seconds>(core_->now() - open.started).count();
  }
  Track("tunnel_session_end",
        {{"duration_s", seconds}, {"protocol", open.protocol}, {"end_reason", end_reason}});
}

base::Json Telemetry::Queued() const {
  std::lock_guard lk(core_->mu);
  base::Json list = base::Json::array();
  for (const auto& e : core_->queue) {
    list.push_back({{"event", e.event}, {"ts", e.ts}, {"payload", e.payload}});
  }
  return list;
}

base::Json AppStartPayload() {
  return {{"os_version", "windows"},
          {"arch", "amd64"},
          {"cpu_cores", std::max(1u, std::thread::hardware_concurrency())},
          {"timezone", platform::LocalTimeZoneName()}};
}

}  // namespace kv::telemetry
