// The Farwire agent API's host router: which host to try first and how long a failing host
// stays in back-off. One instance serves the whole process.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::api::detail {

enum class FarwireHost { kPrimary = 0, kSecondary = 1 };

inline FarwireHost OtherHost(FarwireHost h) {
  return h == FarwireHost::kPrimary ? FarwireHost::kSecondary : FarwireHost::kPrimary;
}
// "primary" or "secondary", as the notices name them.
std::string_view HostName(FarwireHost h);

// Thread-safe; the lock is held only inside each method.
class FarwireRouter {
 public:
  using Clock = std::chrono::steady_clock;

  // The primary unless it is in back-off; the secondary unless it is too; with both in
  // back-off the one that comes back first (the secondary on a tie).
  FarwireHost Pick(Clock::time_point now) const;
  // Doubles the host's back-off (60 s first, at most 300 s) and keeps it down for that long.
  void MarkFailure(FarwireHost h, Clock::time_point now);
  // Clears the host's back-off and makes it current; returns the host that was current before
  // when that was the other one.
  std::optional<FarwireHost> MarkSuccess(FarwireHost h);

  Clock::duration Backoff(FarwireHost h) const;
  Clock::time_point DownUntil(FarwireHost h) const;
  FarwireHost Current() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  std::array<Clock::time_point, 2> down_until_{};
  std::array<Clock::duration, 2> backoff_{};
  FarwireHost current_ = FarwireHost::kPrimary;
};

FarwireRouter& ProcessFarwireRouter();
// The router's clock; tests replace it to step over back-off periods. nullptr: the real clock.
void SetFarwireClockForTesting(std::function<FarwireRouter::Clock::time_point()> now);
FarwireRouter::Clock::time_point FarwireNow();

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
