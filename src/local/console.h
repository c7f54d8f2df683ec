// The parts of a server console that do not depend on a Process: splitting a child's output
// into lines, the noise and duplicate filters, subscriber delivery and the console log file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/confined.h"

namespace kv::platform {
class PipeReader;
}

namespace kv::local {

// Called with every console line, on the subscription's own thread.
using LineFunc = std::function<void(const std::string&)>;

// A console subscriber without a thread of its own: `fn` gets each batch of lines on the thread
// that emits them, so it must never block (it queues, or gives up). Handed over as a LineFunc
// (Process::OnLine), it is recognised as such.
struct LineSink {
  std::function<void(std::span<const std::string>)> fn;
  void operator()(const std::string& line) const { fn({&line, 1}); }
};

inline constexpr size_t kConsoleLines = 1000;
inline constexpr size_t kMaxLineBytes = 1 << 20;
inline constexpr std::string_view kConsoleLogName = "latest-cli-console.log";
inline constexpr std::uintmax_t kConsoleLogRotateBytes = 2 * 1024 * 1024;

// True for the pause prompt of batch files and FXServer's notices about home hosting and port
// forwarding, which never reach a console.
bool isConsoleNoise(std::string_view line);

// Cuts a byte stream into lines at "\n", dropping trailing carriage returns and noise lines.
// A line longer than kMaxLineBytes is cut into pieces of that size, so the stream keeps moving.
class LineSplitter {
 public:
  // Appends the lines that `chunk` completes to `out`.
  void Feed(std::string_view chunk, std::vector<std::string>& out);
  // Appends the unfinished last line, if any.
  void Finish(std::vector<std::string>& out);

 private:
  void emitLine(std::string_view line, std::vector<std::string>& out);
  std::string partial_;
};

// Reads a child's output until it ends and hands over its lines in batches, one batch per read.
void pumpLines(platform::PipeReader& in, const std::function<void(std::vector<std::string>&)>& fn);

// Drops a line that repeats, within `window`, a line just seen on the other stream (Rust
// prints many lines on both). Thread-safe: both readers of a run share one filter.
class CrossStreamDuplicateFilter {
 public:
  explicit CrossStreamDuplicateFilter(
      std::chrono::milliseconds window = std::chrono::milliseconds(250),
      std::shared_ptr<const base::Clock> clock = base::SystemClock());
  // False when the line must be dropped. `stream` is 0 for standard output, 1 for error.
  bool shouldEmit(int stream, const std::string& line);

 private:
  struct Pending {
    int stream;
    std::string line;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;
  std::chrono::milliseconds window_;
  const std::shared_ptr<const base::Clock> clock_;
  std::deque<Pending> pending_;
};

// One console subscriber. A plain LineFunc is fed through its own bounded queue by its own
// thread, so that a slow, blocked or throwing subscriber never holds up the server's output or
// the other subscribers; when that queue is full, new lines are dropped for this subscriber
// only. A LineSink is called on the emitting thread instead and keeps no queue here, so it
// misses nothing.
class Subscription {
 public:
  using Batch = std::shared_ptr<const std::vector<std::string>>;
  static constexpr size_t kMaxQueuedLines = 16384;

  explicit Subscription(LineFunc fn, size_t max_queued = kMaxQueuedLines);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void Push(const Batch& batch);
  // Holds back every batch pushed from now on until Release (a sink's emitters wait, a queued
  // subscriber's thread waits), so that lines handed over by other means go first. Release on
  // the thread that called Hold.
  void Hold();
  void Release();
  // No call of the function starts after Cancel; one in progress is waited for, unless Cancel
  // is called from inside the function. The function is released. Any thread; idempotent.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }
  // True once cancelled and its thread has finished: the object may then be dropped.
  bool Finished() const { return finished_.load(); }
  bool OnOwnThread() const { return std::this_thread::get_id() == thread_id_.load(); }
  std::uint64_t Dropped() const { return dropped_.load(); }

 private:
  void run();

  // A LineSink's function, called under sink_mu_ by the emitting threads.
  std::function<void(std::span<const std::string>)> sink_;
  std::mutex sink_mu_;
  LineFunc fn_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> queue_;
  size_t queued_ = 0;
  bool held_ = false;  // mu_
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::thread::id> thread_id_{};
  std::mutex join_mu_;
  std::jthread thread_;  // last: starts after everything it uses exists
};

using LogFile = std::unique_ptr<platform::File>;

// The console log of a run that is starting, in `<folder>/logs`: rotated to ".old" when larger
// than 2 MiB, then opened for appending. Nothing when the folder or file cannot be made.
LogFile openConsoleLog(const std::string& server_folder);
// `<folder>/logs/latest-cli-console.log`.
std::string consoleLogPath(const std::string& server_folder);

}  // namespace kv::local
