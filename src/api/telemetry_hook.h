// Where the API clients report failed calls and host switches. Telemetry installs the two
// reporters at start; until then every notice is dropped. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kv::api {

// Receives the payload of one "api_error".
using APIErrorReporter = std::function<void(base::Json payload)>;
// Receives an event name ("api_failover", "api_endpoint_switch") and its payload.
using APIEventReporter = std::function<void(const std::string& event, base::Json payload)>;

void SetAPIErrorReporter(APIErrorReporter reporter);
void SetAPIEventReporter(APIEventReporter reporter);

// One failed call of `method` on `path`; status 0 means no HTTP reply came. The same method,
// endpoint and status are reported at most once in 5 minutes; calls to telemetry never.
void notifyAPIError(std::string_view method, std::string_view path, int status,
                    std::string_view body);
// The Farwire agent client replays a call on the other host ("primary", "secondary").
void notifyFarwireFailover(std::string_view from, std::string_view to, std::string_view method,
                           std::string_view path, int status, std::string_view reason);
// A success landed on a host other than the current one.
void notifyFarwireEndpointSwitch(std::string_view from, std::string_view to);

// Forgets which notices were let through, so the next ones go out at once.
void ResetTelemetryKeysForTesting();

// The path without its query, with every numeric or UUID segment replaced by "{id}".
std::string sanitizeEndpointForTelemetry(std::string_view path);

}  // namespace kv::api
