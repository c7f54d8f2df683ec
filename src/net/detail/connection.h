// One TCP connection of the server: reads requests on its strand, runs their handlers on the
// worker pool and writes the answers; after an upgrade its WebSocket takes over.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
    kBody,       // reading a request body (into memory or a staging sink)
    kKeepAlive,  // waiting for the next request
    kHandling,   // a handler runs
    kUpgraded,   // a WebSocket
    kClosing,
  };

  // `address` is the bucket the per-address cap counts: the peer's IP address, or "tunnel" for
  // a connection that came through a tunnel relay (`via_tunnel`).
  Connection(std::shared_ptr<asio::io_context> io, ServerCore& server, tcp::socket socket,
             std::string remote, std::string address, bool via_tunnel, std::uint64_t id);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::uint64_t Id() const { return id_; }
  // What the per-address cap counts.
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
  // The request's body was not read in full: the connection cannot carry another request.
  bool BodyUnread() const { return body_unread_.load(); }
  // Cancels the Ctx of the request being handled.
  void CancelRequest();
  // The response has turned into a stream that only ends when told to.
  void SetLongLived();
  // Completes the WebSocket handshake of the request being handled.
  Result<std::shared_ptr<WebSocket>> Upgrade(const RequestMessage& msg, const Headers& headers);

 private:
  class Parser;
  using Stager = std::function<std::unique_ptr<BodySink>(Request&, ResponseWriter&)>;

  // How fast a body must keep coming: `grace` worth of min_body_rate bytes of credit, spent at
  // that rate and earned back by the bytes that arrive, never beyond the first amount. Strand.
  class BodyPace {
   public:
    void Start(Clock::time_point now, std::size_t rate, std::chrono::milliseconds grace);
    void Add(Clock::time_point now, std::size_t n);
    // When the credit runs out unless more bytes come.
    Clock::time_point Deadline() const;

   private:
    double rate_ = 1, cap_ = 0, credit_ = 0;
    Clock::time_point at_{};
  };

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
  // Counts the body bytes held in memory against the server's budget; false beyond it.
  bool reserveBody();
  void releaseBody();
  void readMore();
  void onRead(ErrorCode ec, std::size_t n);
  // How much the next read may take: small at first, more while reads fill what they get.
  std::size_t nextReadSize(std::size_t cap);
  void failedRead(const ErrorCode& ec);
  // Answers `status` (or the route's own `reply`) and closes.
  void reject(int status, const RouteOptions::Reply* reply = nullptr);
  // The route's own answer to a body over its cap, when it sets one.
  const RouteOptions::Reply* tooLargeReply() const;
  // A fresh Ctx for the request about to be handled.
  Context newRequestContext();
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

  // Staged bodies: the route's stage_body runs on a worker (admit, runAdmission); the body is
  // then read into its sink here on the strand (receiveStaged, pumpStaged, readStaged) and the
  // handler runs once it is in (dispatchStaged).
  void admit();
  void runAdmission(Request req, Handler handler, const Stager* stage, Context ctx);
  void receiveStaged(Request req, Handler handler, std::shared_ptr<BodySink> sink);
  void pumpStaged();
  void readStaged();
  void dispatchStaged(bool complete);
  void dropStaged();
  // BodySink::Abort of request number `seq`.
  void abortRequest(std::uint64_t seq);

  std::shared_ptr<asio::io_context> io_;  // first: outlives the socket below
  ServerCore& server_;
  const std::uint64_t id_;
  const asio::any_io_executor ex_;
  const std::string remote_;
  const std::string address_;
  const bool via_tunnel_;
  const Clock::time_point accepted_at_;
  std::atomic<Phase> phase_{Phase::kHeader};
  std::atomic<Clock::rep> phase_since_;
  std::atomic<bool> evicted_{false};

  // On the strand only (the handler's thread uses msg_ while the strand leaves it alone).
  std::unique_ptr<beast::tcp_stream> stream_;  // destroyed on the strand
  beast::flat_buffer buffer_;
  std::size_t read_size_ = 4096;
  std::unique_ptr<Parser> parser_;
  bool header_seen_ = false;
  const Stager* stager_ = nullptr;  // the stage_body of the request's route, when it has one
  // The staged body being read: its parser, sink, read buffer, and the request and handler that
  // wait for it; the route's answer to a body over its cap.
  std::unique_ptr<http::request_parser<http::buffer_body>> body_parser_;
  std::shared_ptr<BodySink> sink_;
  std::unique_ptr<char[]> chunk_;
  Request staged_req_;
  Handler staged_handler_;
  const RouteOptions::Reply* body_too_large_ = nullptr;
  BodyPace pace_;
  // Of the server's body memory; given back by the handler's thread or the strand.
  std::atomic<std::size_t> body_reserved_{0};
  std::uint64_t seq_ = 0;  // number of the request being read or handled
  Context request_ctx_ = Context::Background();
  // Set on the strand, read by the handler's thread.
  std::atomic<bool> body_unread_{false};
  std::atomic<bool> request_aborted_{false};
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
