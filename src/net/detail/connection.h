// One TCP connection of the server: reads requests on its strand, runs their handlers on the
// worker pool and writes the answers; after an upgrade its WebSocket takes over.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/detail/await.h"
#include "net/detail/beast.h"
#include "net/http_server.h"

namespace kv::net::detail {

class ServerCore;
class ServerWebSocket;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase {
    kHeader,     // waiting for the headers of a request
    kBody,       // reading a request body
    kKeepAlive,  // waiting for the next request
    kHandling,   // a handler runs
    kUpgraded,   // a WebSocket
    kClosing,
  };

  Connection(std::shared_ptr<asio::io_context> io, ServerCore& server, tcp::socket socket,
             std::string remote, std::string address, std::uint64_t id);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::uint64_t Id() const { return id_; }
  // The peer's IP address, which the per-address cap counts.
  const std::string& Address() const { return address_; }
  Phase CurrentPhase() const { return phase_.load(); }
  Clock::time_point PhaseSince() const {
    return Clock::time_point(Clock::duration(phase_since_.load()));
  }
  // Waiting for a request (or part of one): such a connection may make way for a new one.
  bool Waiting() const {
    auto p = CurrentPhase();
    return p != Phase::kHandling && p != Phase::kUpgraded;
  }
  bool Evicted() const { return evicted_.load(); }

  // The rest may be called from any thread; the work happens on the connection's strand.
  void Start();
  // Shutdown has begun: a waiting connection closes, a long-lived response or WebSocket is
  // told to end.
  void BeginShutdown();
  // The grace is over: the connection closes, whatever its handler does.
  void ForceClose();
  // Makes way for a new connection: closes now when waiting, else after the current request.
  void Evict();

  // For the response writer and the WebSocket, from the handler's thread.
  bool WriteAll(std::string_view bytes);
  bool ServerStopping() const;
  // Ends only with the server's shutdown (ResponseWriter::ServerCtx).
  Context ServerContext() const;
  // The request streams its body and the handler has not read all of it: the connection cannot
  // carry another request.
  bool BodyUnread() const { return stream_body_ && !body_complete_; }
  // Cancels the Ctx of the request being handled.
  void CancelRequest();
  // The response has turned into a stream that only ends when told to.
  void SetLongLived();
  // The next bytes of a streamed request body (BodyReader::Read).
  Result<std::size_t> ReadBody(char* buf, std::size_t len);
  // Completes the WebSocket handshake of the request being handled.
  Result<std::shared_ptr<WebSocket>> Upgrade(const RequestMessage& msg, const Headers& headers);

 private:
  class Parser;

  // Runs `fn`; what it throws closes the connection.
  template <class Fn>
  void safely(Fn&& fn) {
    try {
      fn();
    } catch (...) {
      closeNow();
    }
  }
  // A completion handler for an operation of the connection: runs `fn` safely on the strand,
  // and closes the connection should the operation be lost to an exception.
  template <class Fn>
  auto bind(Fn fn);

  void setPhase(Phase p);
  void readRequest();
  void parse();
  bool onHeader();
  void readMore();
  void onRead(ErrorCode ec, std::size_t n);
  void failedRead(const ErrorCode& ec);
  // Answers `status` (or the route's own `reply`) and closes.
  void reject(int status, const RouteOptions::Reply* reply = nullptr);
  // The route's own answer to a body over its cap, when it sets one.
  const RouteOptions::Reply* tooLargeReply() const;
  void dispatch();
  void runHandler(Request req, Handler handler, Context ctx);
  void afterHandler(bool keep_alive);
  void nextRequest(bool keep_alive);
  void startWatch();
  void lingerClose();
  void drainUntilClosed();
  void closeNow();
  void lost();
  size_t bodyLimit(const RequestMessage& msg) const;
  // Hands a request whose route streams its body to the handler once the headers are in.
  void dispatchStreamed();
  // Fills `out` from the buffered and then the arriving body bytes; completes with the count.
  void pumpBody(char* out, std::size_t len, std::shared_ptr<std::size_t> got, Completion done);

  std::shared_ptr<asio::io_context> io_;  // first: outlives the socket below
  ServerCore& server_;
  const std::uint64_t id_;
  const asio::any_io_executor ex_;
  const std::string remote_;
  const std::string address_;
  const Clock::time_point accepted_at_;
  std::atomic<Phase> phase_{Phase::kHeader};
  std::atomic<Clock::rep> phase_since_;
  std::atomic<bool> evicted_{false};

  // On the strand only (the handler's thread uses msg_ while the strand leaves it alone).
  std::unique_ptr<beast::tcp_stream> stream_;  // destroyed on the strand
  beast::flat_buffer buffer_;
  std::unique_ptr<Parser> parser_;
  bool header_seen_ = false;
  bool stream_body_ = false;  // the route of the request being read streams its body
  // The streamed body still being read, and the route's answer to a body over its cap.
  std::unique_ptr<http::request_parser<http::buffer_body>> body_parser_;
  const RouteOptions::Reply* body_too_large_ = nullptr;
  // Set on the strand, read by the handler's thread after a ReadBody that waited for it.
  std::atomic<bool> body_over_cap_{false};
  std::atomic<bool> body_complete_{false};
  std::atomic<bool> body_failed_{false};  // a read of the streamed body failed
  bool first_ = true;
  Clock::time_point deadline_;
  Clock::time_point linger_until_;
  RequestMessage msg_;
  bool watching_ = false;
  bool client_gone_ = false;
  std::optional<bool> handler_done_;  // set when the handler returned while the watch ran
  bool closed_ = false;
  std::shared_ptr<ServerWebSocket> ws_;

  mutable std::mutex mu_;  // guards the fields below
  bool long_lived_ = false;
  bool upgraded_ = false;
  std::shared_ptr<CancelFunc> cancel_request_;
};

}  // namespace kv::net::detail
