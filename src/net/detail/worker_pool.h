// The threads that run handlers, off the I/O threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/task_group.h"

namespace kv::net::detail {

// Starts a thread when work arrives and none is free, up to `max_threads`; a thread that stays
// idle for `idle_exit` ends. Work beyond the maximum waits in order. Thread-safe.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(size_t max_threads,
                      std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
  // Runs what is queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(Task task);
  // Runs what is queued, then joins every thread; later work is dropped. Idempotent.
  void Close();
  // Threads alive now.
  size_t Threads() const;

 private:
  void run();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool closing_ = false;
  base::TaskGroup group_;  // last: its threads use everything above
};

// Runs tasks on a pool one at a time, in the order they were added. Thread-safe.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(WorkerPool& pool) : pool_(pool) {}
  void Post(WorkerPool::Task task);

 private:
  void drain();

  WorkerPool& pool_;
  std::mutex mu_;
  std::deque<WorkerPool::Task> tasks_;
  bool running_ = false;
};

}  // namespace kv::net::detail
