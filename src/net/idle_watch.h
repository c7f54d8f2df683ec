// A watchdog for transfers that stop moving bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace kv::net {

// Cancels a transfer that has gone quiet for too long. The transfer reports every block through
// Touch; the watchdog thread ends with the object.
class IdleWatch {
 public:
  IdleWatch(std::chrono::milliseconds limit, CancelFunc cancel)
      : limit_(limit), cancel_(std::move(cancel)), last_(Context::Clock::now()) {
    thread_ = std::thread([this] { run(); });
  }
  ~IdleWatch() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Touch() {
    std::lock_guard lk(mu_);
    last_ = Context::Clock::now();
  }
  bool Fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }

 private:
  // A flag under the mutex rather than a stop token: in the Windows build's libstdc++ the
  // stop token's wait for its callback (a semaphore on the emulated atomic wait) now and then
  // misses its wake-up, and the destructor then waits for ever.
  void run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      auto due = last_ + limit_;
      if (Context::Clock::now() >= due) {
        fired_ = true;
        cancel_();
        return;
      }
      cv_.wait_until(lk, due);
    }
  }

  const std::chrono::milliseconds limit_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Context::Clock::time_point last_;
  bool fired_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: started after the state it reads
};

}  // namespace kv::net
