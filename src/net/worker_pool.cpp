#include "net/detail/worker_pool.h"

#include <utility>

namespace kv::net::detail {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(std::max<size_t>(1, max_threads)), idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() { Close(); }

void WorkerPool::Close() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  group_.Close();
  std::lock_guard lk(mu_);
  queue_.clear();
}

void WorkerPool::Post(Task task) {
  bool spawn = false;
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size() && threads_ < max_threads_ && !closing_) {
      ++threads_;
      spawn = true;
    }
  }
  if (!spawn) {
    cv_.notify_one();
    return;
  }
  if (!group_.Spawn([this](const Context&) { run(); })) {
    std::lock_guard lk(mu_);
    --threads_;
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

void WorkerPool::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lk, idle_exit_, [&] { return !queue_.empty() || closing_; });
    --idle_;
    if (queue_.empty() && (closing_ || !woke)) break;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    try {
      task();
    } catch (...) {
      // Tasks catch what their handlers throw; this only keeps a thread from dying.
    }
    task = nullptr;  // releases what it held before the next wait
    lk.lock();
  }
  --threads_;
}

void SerialQueue::Post(WorkerPool::Task task) {
  {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(task));
    if (running_) return;
    running_ = true;
  }
  pool_.Post([self = shared_from_this()] { self->drain(); });
}

void SerialQueue::drain() {
  for (;;) {
    WorkerPool::Task task;
    {
      std::lock_guard lk(mu_);
      if (tasks_.empty()) {
        running_ = false;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // One failing event does not stop the ones after it.
    }
  }
}

}  // namespace kv::net::detail
