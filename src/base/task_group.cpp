#include "base/task_group.h"

namespace kv::base {

TaskGroup::TaskGroup(const Context& parent) : ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { Close(); }

std::list<TaskGroup::Task> TaskGroup::takeFinishedLocked() {
  std::list<Task> out;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) out.splice(out.end(), tasks_, it);
    it = next;
  }
  return out;
}

bool TaskGroup::Spawn(std::function<void(const Context&)> fn) {
  std::list<Task> finished;  // joined after the lock is released
  std::lock_guard lk(mu_);
  if (closed_) return false;
  finished = takeFinishedLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.emplace_back(std::thread([fn = std::move(fn), ctx = ctx_, done] {
                        fn(ctx);
                        done->store(true);
                      }),
                      done);
  return true;
}

void TaskGroup::Cancel() { cancel_(); }

void TaskGroup::Close() {
  std::list<Task> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    all.swap(tasks_);
  }
  cancel_();
  for (Task& t : all) {
    // A task that closes its own group cannot join itself; it is on its way out.
    if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
  }
  // Leaving this scope joins the rest.
}

void TaskGroup::Reap() {
  std::list<Task> finished;
  std::lock_guard lk(mu_);
  finished = takeFinishedLocked();
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const Task& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

bool TaskGroup::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace kv::base
