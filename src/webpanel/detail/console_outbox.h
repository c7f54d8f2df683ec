// The outgoing side of one console socket.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http_server.h"

namespace kv::webpanel::detail {

// A bounded queue of console lines drained into the socket by a thread of its own, so that
// neither the server's output nor the other consoles ever wait for a slow browser. A browser
// that falls further behind than the bounds is disconnected: it reconnects and gets the backlog
// again, which beats a console with lines silently missing. Before each batch goes out the
// writer asks `still_valid`; when it says no, the connection is dropped and nothing more is
// sent. Push and Drop may be called from any thread.
class ConsoleOutbox {
 public:
  // Room for a burst of a quarter of a million lines, as a server prints them at start-up or
  // in a crash loop, while the browser reads them.
  static constexpr size_t kMaxQueuedLines = 262'144;
  static constexpr size_t kMaxQueuedBytes = 32 << 20;

  explicit ConsoleOutbox(net::WebSocket& ws, std::function<bool()> still_valid = {},
                         size_t max_lines = kMaxQueuedLines, size_t max_bytes = kMaxQueuedBytes);
  // Stops the writer thread; the socket is left as it is.
  ~ConsoleOutbox();
  ConsoleOutbox(const ConsoleOutbox&) = delete;
  ConsoleOutbox& operator=(const ConsoleOutbox&) = delete;

  // Queues one line; over the bounds the connection is dropped instead.
  void Push(std::string_view line);
  // Ends the connection now; the handler's read then fails.
  void Drop();
  bool Dropped() const;
  // Ends the writer thread once it is not writing; lines still queued are not sent.
  void Stop();

 private:
  void run();

  net::WebSocket& ws_;
  const std::function<bool()> still_valid_;
  const size_t max_lines_;
  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // The queued lines, stored back to back in chunks that never move: no allocation per line
  // and no large copy while the queue grows.
  std::vector<std::string> chunks_;
  std::vector<std::string_view> lines_;
  size_t bytes_ = 0;
  bool dead_ = false;
  bool stopping_ = false;
  std::jthread thread_;  // last: starts once everything it uses exists
};

}  // namespace kv::webpanel::detail
