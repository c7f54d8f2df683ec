// The outgoing side of one console socket.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "net/http_server.h"

namespace kv::webpanel::detail {

// Hands console lines to the socket's queue without ever waiting for the browser, so neither
// the server's output nor the other consoles wait for a slow one. Before each batch it asks
// `still_valid`; when that says no, or the socket cannot take the batch (it is closed, or its
// browser fell further behind than the socket's queue holds), the connection is dropped and
// nothing more is sent: the browser reconnects and gets the backlog again, which beats a
// console with lines silently missing. Push and Drop may be called from any thread.
class ConsoleOutbox {
 public:
  // The newest lines of the backlog that fit in this many bytes go out; more would only get
  // the socket dropped for a backlog of giant lines.
  static constexpr size_t kMaxBacklogBytes = 2 << 20;

  explicit ConsoleOutbox(std::shared_ptr<net::WebSocket> ws,
                         std::function<bool()> still_valid = {});
  ConsoleOutbox(const ConsoleOutbox&) = delete;
  ConsoleOutbox& operator=(const ConsoleOutbox&) = delete;

  void Push(std::span<const std::string> lines);
  // The newest of `lines` within kMaxBacklogBytes, oldest first.
  void PushBacklog(std::span<const std::string> lines);
  // Ends the connection now; the socket's end then follows.
  void Drop();
  // Ends the socket with a close frame of `code` and `reason`, for an end the page explains.
  void End(int code, std::string_view reason);
  bool Dropped() const { return dropped_.load(); }

 private:
  const std::shared_ptr<net::WebSocket> ws_;
  const std::function<bool()> still_valid_;
  std::atomic<bool> dropped_{false};
};

}  // namespace kv::webpanel::detail
