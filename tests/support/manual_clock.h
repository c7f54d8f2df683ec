// A clock that stands still until the test moves it: both of its clocks start at the system's
// time of its making and move together. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "base/clock.h"

namespace kv::testing {

class ManualClock final : public base::Clock {
 public:
  Steady::time_point Now() const override {
    return steady_start_ + std::chrono::nanoseconds(offset_ns_.load());
  }
  Wall::time_point WallNow() const override {
    return wall_start_ +
           std::chrono::duration_cast<Wall::duration>(std::chrono::nanoseconds(offset_ns_.load()));
  }
  // Both clocks move on by `d`.
  void Advance(std::chrono::nanoseconds d) { offset_ns_ += d.count(); }
  // Both clocks stand `d` after where they started.
  void Set(std::chrono::nanoseconds d) { offset_ns_ = d.count(); }
  // The wall clock shows `t`; the steady one moves by as much.
  void SetWall(Wall::time_point t) {
    offset_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t - wall_start_).count();
  }

 private:
  const Steady::time_point steady_start_ = Steady::now();
  const Wall::time_point wall_start_ = Wall::now();
  std::atomic<std::int64_t> offset_ns_{0};
};

// A clock of the test's own: shared with the component, moved by the test.
inline std::shared_ptr<ManualClock> NewManualClock() { return std::make_shared<ManualClock>(); }

}  // namespace kv::testing
