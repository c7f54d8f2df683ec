// Context: cancellation and deadline for blocking calls and background loops.
// A Context is a cheap shared handle; copies observe the same state. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace kv {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // True once cancelled (here or in a parent) or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once Done(); otherwise an ok Status.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits up to `d`; returns early when the context ends. True when the context ended.
  bool WaitFor(Clock::duration d) const;
  // Waits until the context ends.
  void Wait() const;

  // Runs `fn` once when the context is cancelled (at once if it already is). Deadlines do not
  // trigger it: loops that need prompt deadline wake-ups use WaitFor. Returns an id for Remove.
  std::uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(std::uint64_t id) const;

  struct Node;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

// Cancels its context; safe to call more than once and from any thread. Cancelling on
// destruction keeps a forgotten child from outliving its owner.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& o) noexcept {
    if (this != &o) {
      (*this)();
      node_ = std::move(o.node_);
    }
    return *this;
  }
  ~CancelFunc() { (*this)(); }
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Context::Clock::time_point);
  explicit CancelFunc(std::shared_ptr<Context::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Context::Node> node_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point d);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                  Context::Clock::duration d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}

// Sleeps for `d` unless the context ends first; returns the context's error in that case.
inline Status SleepFor(const Context& ctx, Context::Clock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Ok();
}

}  // namespace kv
