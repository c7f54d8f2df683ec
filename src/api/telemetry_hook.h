// Where the API clients report failed calls and host switches. Telemetry installs the two
// reporters when it starts; until then every notice is dropped. One per process: the run mode
// makes it and hands it to the account client, the Farwire router and telemetry. Thread-safe;
// the lock is never held while a reporter runs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"

namespace kv::api {

// Receives the payload of one "api_error".
using APIErrorReporter = std::function<void(base::Json payload)>;
// Receives an event name ("api_failover", "api_endpoint_switch") and its payload.
using APIEventReporter = std::function<void(const std::string& event, base::Json payload)>;

class TelemetryHook {
 public:
  using Clock = std::chrono::steady_clock;

  // `clock` measures the 5-minute window of repeated notices.
  explicit TelemetryHook(std::shared_ptr<const base::Clock> clock = base::SystemClock());
  TelemetryHook(const TelemetryHook&) = delete;
  TelemetryHook& operator=(const TelemetryHook&) = delete;

  // Null removes a reporter.
  void SetAPIErrorReporter(APIErrorReporter reporter);
  void SetAPIEventReporter(APIEventReporter reporter);

  // One failed call of `method` on `path`; status 0 means no HTTP reply came. The same method,
  // endpoint and status are reported at most once in 5 minutes; calls to telemetry never.
  void NotifyAPIError(std::string_view method, std::string_view path, int status,
                      std::string_view body);
  // The Farwire agent client replays a call on the other host ("primary", "secondary").
  void NotifyFarwireFailover(std::string_view from, std::string_view to, std::string_view method,
                             std::string_view path, int status, std::string_view reason);
  // A success landed on a host other than the current one.
  void NotifyFarwireEndpointSwitch(std::string_view from, std::string_view to);

 private:
  // Whether a notice with `key` may go out now; records the time when it may.
  bool allowTelemetryKey(const std::string& key);

  const std::shared_ptr<const base::Clock> clock_;
  std::mutex mu_;  // guards the fields below
  APIErrorReporter error_reporter_;
  APIEventReporter event_reporter_;
  std::map<std::string, Clock::time_point> last_sent_;
};

// The path without its query, with every numeric or UUID segment replaced by "{id}".
std::string SanitizeEndpointForTelemetry(std::string_view path);

}  // namespace kv::api
