// Interrupt and termination signals delivered as values to one waiting thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "platform/native_handle.h"

namespace kv::platform {

enum class Signal { Interrupt, Terminate };

// A one-slot queue fed by the interrupt and termination signals and by Post. While it
// exists those signals no longer end the process. Only one may exist at a time.
class SignalQueue {
 public:
  static Result<std::unique_ptr<SignalQueue>> Subscribe();
  ~SignalQueue();  // restores the previous signal handling

  // Puts `s` into the slot without waiting; a full slot drops it. Any thread.
  void Post(Signal s);
  // Takes the next signal, waiting for one.
  Signal Wait();

 private:
  SignalQueue() = default;
  void pump(std::stop_token st);

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Signal> slot_;
  NativeHandle read_end_, write_end_;  // the signal handler writes one byte per signal
  std::jthread pump_;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace kv::platform
