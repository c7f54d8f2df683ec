#include "base/clock.h"

namespace kv::base {

namespace {

class System final : public Clock {
 public:
  Steady::time_point Now() const override { return Steady::now(); }
  Wall::time_point WallNow() const override { return Wall::now(); }
};

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  static const auto clock = std::make_shared<const System>();
  return clock;
}

}  // namespace kv::base
