// Work that a scene runs one at a time, or counts while it is on its way.
#pragma once

#include <atomic>
#include <memory>

namespace kv::tui {

// The scene's count goes up when the job is made and down once, when its work is done (End,
// from the worker) or when it is dropped unrun, wherever its message goes. The command holds
// the job; the scene only looks at the count.
class SceneJob {
 public:
  using Count = std::shared_ptr<std::atomic<int>>;
  static Count NewCount() { return std::make_shared<std::atomic<int>>(0); }
  static bool Busy(const Count& c) { return c->load() > 0; }
  static std::shared_ptr<SceneJob> Start(Count c) {
    return std::make_shared<SceneJob>(std::move(c));
  }

  explicit SceneJob(Count c) : count_(std::move(c)) { count_->fetch_add(1); }
  ~SceneJob() { End(); }
  SceneJob(const SceneJob&) = delete;
  SceneJob& operator=(const SceneJob&) = delete;

  void End() {
    if (!ended_.exchange(true)) count_->fetch_sub(1);
  }

 private:
  Count count_;
  std::atomic<bool> ended_{false};
};

}  // namespace kv::tui
