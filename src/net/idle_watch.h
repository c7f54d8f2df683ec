// A watchdog for transfers that stop moving bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/context.h"

namespace kv::net {

// Cancels a transfer that has gone quiet for too long. The transfer reports every block through
// Touch; the watchdog thread ends with the object.
class IdleWatch {
 public:
  IdleWatch(std::chrono::milliseconds limit, CancelFunc cancel)
      : limit_(limit), cancel_(std::move(cancel)), last_(Context::Clock::now()) {
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~IdleWatch() {
    thread_.request_stop();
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
  void run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      auto due = last_ + limit_;
      if (Context::Clock::now() >= due) {
        fired_ = true;
        cancel_();
        return;
      }
      cv_.wait_until(lk, st, due, [] { return false; });
    }
  }

  const std::chrono::milliseconds limit_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Context::Clock::time_point last_;
  bool fired_ = false;
  std::jthread thread_;  // last: started after the state it reads
};

}  // namespace kv::net
