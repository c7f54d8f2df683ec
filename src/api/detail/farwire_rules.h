// The rules of the Farwire agent client that need no host: which failed call may go to the
// other host, how a transport failure is described, and how ids become path segments.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::api::detail {

// Whether a call that failed on one host may be sent to the other: always when it cannot have
// reached a server, and for everything but POST, and for telemetry batches.
bool CanReplay(std::string_view method, std::string_view path, bool reached);

// How a transport failure of one attempt is described, and whether the request may have
// reached a server. `text` is the failure's own words (without the request line) and `limit`
// the attempt's time limit.
struct FailureReason {
  std::string reason;
  bool reached = true;
};
FailureReason ClassifyTransportError(bool caller_done, const Error& err, std::string_view text,
                                     std::chrono::milliseconds limit);

// A duration as Go prints it: "12s", "1.5s", "300ms".
std::string FormatDuration(std::chrono::milliseconds d);

// `s` escaped as one URL path segment ("/" becomes "%2F").
std::string PathEscape(std::string_view s);

}  // namespace kv::api::detail
