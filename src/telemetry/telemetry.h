// Usage and health events (program starts, failed API calls, Farwire host failover, tunnel
// sessions, VPN detection), queued in memory and sent in batches through the Farwire agent API
// with the stored service token. Without a linked Farwire account nothing is sent; preference
// "telemetry_enabled" (only the exact value "true" enables it) turns the whole feature off.
//
// One per process, made by the run mode. Every method may be called from any thread; none
// reports an error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/farwire.h"
#include "api/telemetry_hook.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "session/store.h"

namespace kv::telemetry {

inline constexpr size_t kMaxQueued = 200;
inline constexpr size_t kMaxBatch = 50;
inline constexpr size_t kFlushAt = 20;

class Telemetry {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // This PC's device id, carried by every batch.
    std::string device_id;
    // Batches go out through it; null: nothing is ever sent.
    std::shared_ptr<api::FarwireRouter> farwire;
    // The API clients' error and failover notices are queued from it ("api_error",
    // "api_failover", "api_endpoint_switch"); null: none are.
    std::shared_ptr<api::TelemetryHook> hook;
    // The pace of the flush loop.
    std::chrono::milliseconds flush_every{60'000};
    // The clock of the 429 pause and of the session durations.
    std::shared_ptr<const base::Clock> clock = base::SystemClock();
    // Where the preference "telemetry_enabled" is read; the run mode hands its own.
    session::SharedStore store;
  };

  // Installs the reporters on the hook.
  explicit Telemetry(Options opts);
  // Removes the reporters and ends the flush loop and every flush under way.
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Queues one event with `payload` (plus "app": "kestrovago"). The 20th queued event starts a
  // flush in the background; beyond 200 the oldest are dropped.
  void Track(const std::string& event, base::Json payload = base::Json::object());

  // Flushes every `flush_every` until `ctx` ends; returns at once. A second call replaces the
  // first loop. Nothing is sent at the start.
  void StartLoop(const Context& ctx);
  // Sends the oldest queued events (at most 50) when sending is due: enabled, a token stored,
  // no other flush running and no 429 pause under way.
  void Flush(const Context& ctx);
  // Ends the flush loop and any flush under way, and waits for them. Later events may start
  // flushes again.
  void Stop();

  // A tunnel session opened ("tunnel_session_start") and closed ("tunnel_session_end" with its
  // whole seconds); an unknown id at the end does nothing.
  void SessionStart(const std::string& session_id, const std::string& protocol);
  void SessionEnd(const std::string& session_id, const std::string& end_reason);

  // Events queued now, oldest first (each with "event", "ts" and "payload").
  base::Json Queued() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The payload of "app_start".
base::Json AppStartPayload();

}  // namespace kv::telemetry
