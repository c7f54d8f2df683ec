// TaskGroup: the background threads one component owns. Each task gets the group's context
// and should return soon after it is cancelled. Finished threads are joined on the next Spawn
// (or Reap), so a long-lived owner does not collect dead threads. Destruction cancels and joins
// everything. Thread-safe; Close and the destructor must not be called from one of the group's
// own tasks for any task but the calling one (that one is left to finish by itself).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/context.h"

namespace kv::base {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on its own thread. False (and fn never runs) once the group is closed.
  bool Spawn(std::function<void(const Context&)> fn);
  // Cancels the tasks' context; running tasks keep running until they notice.
  void Cancel();
  // Cancels, refuses new tasks and joins every task. Idempotent.
  void Close();
  // Joins the tasks that have finished.
  void Reap();
  // Tasks started and not yet finished.
  std::size_t Running() const;
  bool Closed() const;
  const Context& Ctx() const { return ctx_; }

 private:
  // A plain thread joined here rather than a std::jthread: the Windows build's libstdc++ keeps a
  // jthread's stop state on its emulated atomic wait, and on a loaded machine the group's
  // threads then now and then never came back from their start or their end.
  struct Task {
    Task(std::thread t, std::shared_ptr<std::atomic<bool>> d)
        : thread(std::move(t)), done(std::move(d)) {}
    Task(Task&&) = default;
    Task& operator=(Task&&) = default;
    ~Task() {
      if (thread.joinable()) thread.join();
    }
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> takeFinishedLocked();

  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::list<Task> tasks_;
  bool closed_ = false;
};

}  // namespace kv::base
