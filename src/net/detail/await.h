// How a worker thread waits for an operation on a connection's strand, and completion handlers
// that notice when an exception unwound the operation holding them.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "net/detail/beast.h"

namespace kv::net::detail {

struct IoResult {
  ErrorCode ec;
  std::size_t bytes = 0;
};

// Where a completion handler leaves its result for the thread that waits for it. The first
// result counts.
class Waiter {
 public:
  void Set(ErrorCode ec, std::size_t n) {
    std::lock_guard lk(mu_);
    if (done_) return;
    result_ = {ec, n};
    done_ = true;
    cv_.notify_all();
  }
  // The operation has been handed to the I/O layer (or failed to be).
  void Started() {
    std::lock_guard lk(mu_);
    started_ = true;
    cv_.notify_all();
  }
  IoResult Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_ && started_; });
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool started_ = false;
  IoResult result_;
};

// A completion handler that runs `fn` when called, or `lost` when it is destroyed without having
// been called: an exception thrown inside an operation destroys the operation and the handler
// with it, and without this the connection would wait for ever. Move-only.
template <class Fn, class Lost>
class Guarded {
 public:
  Guarded(Fn fn, Lost lost) : fn_(std::move(fn)), lost_(std::move(lost)) {}
  Guarded(Guarded&& o) noexcept
      : fn_(std::move(o.fn_)), lost_(std::move(o.lost_)), armed_(std::exchange(o.armed_, false)) {}
  Guarded& operator=(Guarded&&) = delete;
  Guarded(const Guarded&) = delete;
  ~Guarded() {
    if (armed_) lost_();
  }
  template <class... Args>
  void operator()(Args&&... args) {
    armed_ = false;
    fn_(std::forward<Args>(args)...);
  }

 private:
  Fn fn_;
  Lost lost_;
  bool armed_ = true;
};

// Completion handler for operations a worker thread waits for, of either signature.
class Completion {
 public:
  explicit Completion(std::shared_ptr<Waiter> w) : waiter_(std::move(w)) {}
  Completion(Completion&& o) noexcept = default;
  Completion& operator=(Completion&&) = delete;
  Completion(const Completion&) = delete;
  ~Completion() {
    if (waiter_) waiter_->Set(asio::error::operation_aborted, 0);
  }
  void operator()(ErrorCode ec, std::size_t n) { std::exchange(waiter_, nullptr)->Set(ec, n); }
  void operator()(ErrorCode ec) { std::exchange(waiter_, nullptr)->Set(ec, 0); }

 private:
  std::shared_ptr<Waiter> waiter_;
};

// Runs `start(Completion)` on `ex` and waits for the completion. `start` stays in use until the
// operation has begun, so it may refer to the caller's locals.
template <class Executor, class Start>
IoResult Await(const Executor& ex, Start&& start) {
  auto waiter = std::make_shared<Waiter>();
  asio::post(ex, [&start, waiter] {
    try {
      start(Completion(waiter));
    } catch (...) {
      waiter->Set(asio::error::operation_aborted, 0);
    }
    waiter->Started();
  });
  return waiter->Wait();
}

}  // namespace kv::net::detail
