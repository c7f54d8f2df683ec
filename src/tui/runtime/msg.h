// Messages and commands of the event loop. A message is a value of any type; a command is work
// that yields one message (or none), run off the UI thread unless it is a plain value.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tui/term/events.h"

namespace kv::tui {

// A message of any type; cheap to copy (the value is shared and never changed).
class Msg {
 public:
  Msg() = default;
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Msg>) Msg(T&& value)  // NOLINT: any value is a message
      : value_(std::make_shared<const std::decay_t<T>>(std::forward<T>(value))),
        type_(&typeid(std::decay_t<T>)) {}

  // The value when it is a T, else null.
  template <class T>
  const T* As() const {
    if (type_ == nullptr || *type_ != typeid(T)) return nullptr;
    return static_cast<const T*>(value_.get());
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
};

// Work that yields one message, or an empty Msg for none. Empty commands do nothing.
class Cmd {
 public:
  using Fn = std::function<Msg()>;

  Cmd() = default;
  Cmd(std::nullptr_t) {}  // NOLINT: "no command"
  // Runs `fn` on a worker. It must be quick: a call bounded by a short time-out at most.
  explicit Cmd(Fn fn) : fn_(std::move(fn)) {}
  // Yields `m` at once on the UI thread, without a worker.
  static Cmd Of(Msg m);
  // Work that may wait long (an install, a tunnel becoming ready, a held lock, a daemon that
  // does not answer). Waits run on workers of their own, so they never hold up quick commands;
  // the scene that starts one starts one per row or action at a time and makes it end with a
  // context the scene cancels when it goes.
  static Cmd Wait(Fn fn);

  explicit operator bool() const { return static_cast<bool>(fn_) || static_cast<bool>(value_); }
  // True for commands made by Of.
  bool Immediate() const { return static_cast<bool>(value_); }
  // True for commands made by Wait.
  bool Waits() const { return waits_; }
  // The message (runs the work on the calling thread).
  Msg Run() const { return value_ ? value_ : fn_ ? fn_() : Msg(); }

 private:
  Fn fn_;
  Msg value_;
  bool waits_ = false;
};

// The loop's own messages: commands that return them make the loop act.
struct BatchMsg {
  std::vector<Cmd> cmds;
};
struct SequenceMsg {
  std::vector<Cmd> cmds;
};
struct TimerMsg {
  std::chrono::steady_clock::duration after;
  std::function<Msg(std::chrono::steady_clock::time_point)> fire;
};
struct ProgramQuitMsg {};

// The commands run at the same time; empty ones are dropped, a batch inside is taken apart, and a
// batch of one is that command.
Cmd Batch(std::vector<Cmd> cmds);
// The commands run one after another, each message delivered before the next starts; a
// sequence that holds a wait is a wait.
Cmd Sequence(std::vector<Cmd> cmds);
// Fires once after `d` with the time it fired; a repeating timer re-arms itself from Update.
Cmd Tick(std::chrono::steady_clock::duration d,
         std::function<Msg(std::chrono::steady_clock::time_point)> fire);
// Ends the loop.
Cmd Quit();

}  // namespace kv::tui
