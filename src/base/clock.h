// The time as the program reads it: a steady clock for intervals, time-outs, caches and
// back-offs, and the wall clock for stamps and schedules. Components take a Clock instead of
// reading the system's clocks themselves, so that a test can move time by hand. Thread-safe.
#pragma once

#include <chrono>
#include <memory>

namespace kv::base {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;

  virtual ~Clock() = default;
  // Monotonic time: only differences mean anything.
  virtual Steady::time_point Now() const = 0;
  // Calendar time.
  virtual Wall::time_point WallNow() const = 0;
};

// The system's clocks; one object for the whole program.
std::shared_ptr<const Clock> SystemClock();

}  // namespace kv::base
