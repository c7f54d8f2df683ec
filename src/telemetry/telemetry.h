// Usage and health events (program starts, failed API calls, Farwire host failover, tunnel
// sessions, VPN detection), queued in memory and sent in batches through the Farwire agent API
// with the stored service token. Without a linked Farwire account nothing is sent; preference
// "telemetry_enabled" (only the exact value "true" enables it) turns the whole feature off.
//
// Process-wide. Every function may be called from any thread; none reports an error.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/json.h"

namespace kv::telemetry {

inline constexpr size_t kMaxQueued = 200;
inline constexpr size_t kMaxBatch = 50;
inline constexpr size_t kFlushAt = 20;

// Stores this PC's device id for the batches and routes the API clients' error and failover
// notices into the queue ("api_error", "api_failover", "api_endpoint_switch").
void Init(const std::string& device_id);

// Queues one event with `payload` (plus "app": "kestrovago"). The 20th queued event starts a
// flush in the background; beyond 200 the oldest are dropped.
void Track(const std::string& event, base::Json payload = base::Json::object());

// Flushes every 60 s until `ctx` ends; returns at once. A second call replaces the first loop.
void StartLoop(const Context& ctx);
// Sends the oldest queued events (at most 50) when sending is due: enabled, a token stored,
// no other flush running and no 429 pause under way.
void Flush(const Context& ctx);
// Ends the flush loop and any flush under way, and waits for them.
void Stop();

// A tunnel session opened ("tunnel_session_start") and closed ("tunnel_session_end" with its
// whole seconds); an unknown id at the end does nothing.
void SessionStart(const std::string& session_id, const std::string& protocol);
void SessionEnd(const std::string& session_id, const std::string& end_reason);

// The payload of "app_start".
base::Json AppStartPayload();

// Events queued now, oldest first (each with "event", "ts" and "payload").
base::Json QueuedForTesting();
// Empties the queue, the sessions and the pause, stops every task and restores the clock.
void ResetForTesting();
// Replaces the clock of the 429 pause and the session durations.
void SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace kv::telemetry
