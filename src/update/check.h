// The update check: which version of the program is the newest, and whether it must be
// installed. The terminal UI and the web panel ask it; answers are kept for ten minutes.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"
#include "update/settings.h"

namespace kv::update {

// What the check found.
struct Info {
  std::string current;     // "current": the running program's version
  std::string latest;      // "latest": the newest published version
  bool available = false;  // "available": latest is newer than current
  bool required = false;   // "required": the update must be installed (and is available)
  bool operator==(const Info&) const = default;
};
void to_json(base::Json& j, const Info& info);

// 1 when version `a` is newer than `b`, -1 when older, 0 when equal. Dot-separated parts are
// compared as numbers; a missing part or one that is not a number counts as 0.
int CompareVersion(std::string_view a, std::string_view b);

struct CheckResult {
  std::optional<Info> info;    // the answer, or the last good one when this check failed
  std::optional<Error> error;  // why this check failed
};

// Thread-safe. The request runs outside the lock, so two callers may check at the same time;
// the later answer wins.
class Checker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kCacheFor = std::chrono::minutes(10);
  static constexpr auto kTimeout = std::chrono::seconds(8);

  explicit Checker(Settings settings,
                   std::shared_ptr<const base::Clock> clock = base::SystemClock());

  // A stored answer younger than ten minutes, else the versions document. Only good answers
  // are stored; a failed check returns the stored one with the error.
  CheckResult Check(const Context& ctx);
  // The stored answer, if a check has succeeded yet.
  std::optional<Info> CachedCopy() const;

 private:
  const Settings settings_;
  const std::shared_ptr<const base::Clock> clock_;
  const net::HttpClient http_;
  mutable std::mutex mu_;
  std::optional<Info> stored_;
  Clock::time_point stored_at_;
};

}  // namespace kv::update
