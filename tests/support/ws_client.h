// A WebSocket client for tests whose every wait is bounded. Beast stays inside its source, so
// the tests that use it do not compile it again.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kv::testing {

class WsClient {
 public:
  // Connects to 127.0.0.1:`port` and asks to upgrade `target`, with `headers` added to the
  // request; each step waits at most `wait`.
  WsClient(int port, const std::string& target, const std::map<std::string, std::string>& headers,
           std::chrono::milliseconds wait);
  ~WsClient();
  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;

  bool Ok() const { return !error_; }
  // The last step's error: the handshake's, a write's or a read's.
  std::error_code Error() const { return error_; }
  // Whether the last step ended by running out of time (rather than by the connection's end).
  bool TimedOut() const;
  int HandshakeStatus() const;

  bool Write(std::string_view text, bool binary = false);
  // The next message, or nothing on an error or when none comes within `limit` (by default the
  // wait given at construction).
  std::optional<std::string> Read();
  std::optional<std::string> Read(std::chrono::milliseconds limit);
  // Reads until the connection ends; true when that happens within `limit`.
  bool EndsWithin(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::chrono::milliseconds wait_;
  std::error_code error_;
};

}  // namespace kv::testing
