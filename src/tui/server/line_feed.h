// The hand-off of console lines from a server's output task to one screen: at most 256 lines
// wait, and a line that finds the queue full is dropped (it stays in the process's own console
// buffer). Offering never waits, so a slow screen cannot hold up the server. The screen's line
// wait takes what has arrived, or learns that the feed has ended: the screen stopped it, or the
// context it was made with ended (the program quits). Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace kv::tui {

class LineFeed {
 public:
  static constexpr size_t kCapacity = 256;

  // A feed that also ends with `parent`.
  static std::shared_ptr<LineFeed> Make(const Context& parent);
  LineFeed() = default;
  ~LineFeed();
  LineFeed(const LineFeed&) = delete;
  LineFeed& operator=(const LineFeed&) = delete;

  // From the server's output task: queues the line unless the feed is full or has ended.
  void Offer(const std::string& line);
  // Waits for lines: every line waiting, oldest first; nothing once the feed has ended. The
  // subscription's end runs here, on the waiting thread, when the feed has ended.
  std::optional<std::vector<std::string>> Wait();
  // Ends the feed: the wait returns nothing. Never waits; safe to call more than once.
  void Stop();
  bool Stopped() const { return ctx_.Done(); }
  // Takes the subscription's end; when the feed has ended already it runs at once. Returns
  // whether it was kept.
  bool Attach(std::function<void()> unsubscribe);
  // Whether the server's lines are subscribed (Attach ran).
  bool Attached() const;
  // Lines dropped because the queue was full.
  std::uint64_t Dropped() const;
  size_t Queued() const;

 private:
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::uint64_t on_cancel_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::function<void()> unsubscribe_;
  bool attached_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace kv::tui
