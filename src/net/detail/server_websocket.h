// The server's side of a WebSocket connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "net/detail/await.h"
#include "net/detail/beast.h"
#include "net/detail/coalescing_stream.h"
#include "net/detail/worker_pool.h"
#include "net/http_server.h"

namespace kv::net::detail {

class ServerWebSocket : public WebSocket, public std::enable_shared_from_this<ServerWebSocket> {
 public:
  struct Setup {
    std::shared_ptr<asio::io_context> io;  // kept alive as long as the socket
    const HttpServer::Options* opts;
    WorkerPool* pool;
    Context server_ctx;
    // The connection is over (once, on the strand).
    std::function<void()> on_over;
    // A blocking write failed: the request's Ctx ends.
    std::function<void()> on_write_failed;
  };

  ServerWebSocket(Setup setup, beast::tcp_stream&& stream);
  // Hands the stream to the strand to be destroyed there.
  ~ServerWebSocket() override;

  // On the strand: the handshake answering `msg`, with `headers` added to the answer.
  void Accept(const RequestMessage& msg, const Headers& headers, Completion done);
  // Any thread: a closing handshake with "going away" (the server shuts down).
  void GoingAway();
  // On the strand: the connection goes, at once.
  void Drop();
  // On the strand: the handler that upgraded has returned; without Serve the connection
  // closes now.
  void HandlerReturned();

  const Context& Ctx() const override { return ctx_; }
  Result<std::string> Read() override;
  Status WriteText(std::string_view text) override { return write(text, true); }
  Status WriteTexts(std::span<const std::string_view> texts) override;
  Status WriteBinary(std::string_view data) override { return write(data, false); }
  void Close(int code, std::string_view reason) override;
  bool QueueTexts(std::span<const std::string_view> texts) override;
  void Serve(WebSocketEvents events) override;
  void Abort() override;

 private:
  Status write(std::string_view data, bool text);
  void drainQueue();
  void readNext();
  void onMessage(ErrorCode ec);
  void armTick();
  void over();
  void scheduleEnd();
  void lost();
  using Stream = websocket::stream<CoalescingStream>;
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*ws_); }

  const std::shared_ptr<asio::io_context> io_;  // first: outlives the socket below
  const asio::any_io_executor ex_;
  const HttpServer::Options opts_;  // a copy: the socket may outlive its server
  std::function<void()> on_over_;
  std::function<void()> on_write_failed_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<SerialQueue> events_queue_;

  // On the strand only.
  std::unique_ptr<Stream> ws_;
  bool close_started_ = false;
  // The going-away handshake is still waiting for the peer's answer; a handler that returns
  // meanwhile leaves the end to it, or the answer would meet a closed socket and reset it.
  bool going_away_pending_ = false;
  bool end_after_going_away_ = false;
  bool end_scheduled_ = false;
  beast::flat_buffer read_buf_;
  asio::steady_timer tick_timer_;
  std::chrono::milliseconds tick_every_{0};

  std::atomic<bool> over_{false};
  std::atomic<bool> served_{false};
  std::atomic<bool> tick_queued_{false};
  WebSocketEvents events_;  // set before served_, then used by the event tasks only

  // Room kept for the next batch of queued frames; more is given back once written.
  static constexpr size_t kMaxSpareBytes = 256 * 1024;
  std::string spare_;  // on the strand; swapped with queued_ under queue_mu_

  std::mutex queue_mu_;  // guards the fields below
  std::string queued_;   // frames waiting for the strand
  bool drain_posted_ = false;
  bool dropped_ = false;

  std::mutex read_mu_;   // one blocking reader at a time
  std::mutex write_mu_;  // writes and close share the outgoing side
};

}  // namespace kv::net::detail
