// HTTP/1.1 server on Boost.Beast with a pattern router and WebSocket upgrade. Beast stays in
// the .cpp files and detail/ headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/headers.h"

namespace kv::net {

namespace detail {
class Connection;
class ServerCore;
}  // namespace detail

// Kind of the error a WebSocket reports once the connection is over.
inline constexpr ErrorKind ErrClosed{"connection closed"};
// Kind of the error a BodySink gives for a body beyond what the request may send.
inline constexpr ErrorKind ErrRequestTooLarge{"request body too large"};

// Where a staged request body goes while it arrives (RouteOptions::stage_body). The server
// reads the body on its I/O threads and hands the bytes to Write; the route's handler runs once
// the body is complete, with the sink in Request::body_sink, so that no worker waits for a slow
// client. A route subclasses it with whatever its handler needs (a staging file, a gate).
class BodySink {
 public:
  BodySink() = default;
  virtual ~BodySink() = default;
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // The next bytes of the body, in order, on an I/O thread: it must not block for long (a write
  // to a local file is fine). A failure of kind ErrRequestTooLarge gets the client the route's
  // over-cap reply and the handler does not run; any other failure stops the transfer and the
  // handler runs with the body incomplete, to answer it (the connection closes after).
  virtual Status Write(std::string_view bytes) = 0;

  // Ends the request: while its body arrives the connection closes and the handler never runs;
  // while the handler runs its Ctx is cancelled. Any thread, any time; never blocks.
  void Abort();

 private:
  friend class detail::Connection;
  // The server's way to end the request; runs Abort's work at once when it already came.
  void bindAbort(std::function<void()> abort);

  std::mutex abort_mu_;
  std::function<void()> abort_;  // abort_mu_
  bool aborted_ = false;         // abort_mu_
};

struct Request {
  std::string method;     // "GET"
  std::string target;     // "/api/x?y=1" as sent
  std::string path;       // "/api/x", percent-decoded
  std::string raw_query;  // "y=1"
  Headers headers;
  std::string body;  // capped by Options::max_body_bytes
  // In place of body when the route stages it: the sink its stage_body gave, with every byte.
  std::shared_ptr<BodySink> body_sink;
  std::string remote_addr;  // "127.0.0.1:54321" or "[::1]:54321"
  // The connection came through a tunnel relay of this process: its address is this machine's,
  // but the client is a visitor from elsewhere.
  bool via_tunnel = false;
  std::map<std::string, std::string> params;  // wildcard values of the matched pattern
  std::string pattern;  // the pattern that matched, as registered; "" for 404 and 405

  // First value of a header, or "".
  std::string Header(std::string_view name) const;
  // Value of a {name} or {name...} wildcard, or "".
  std::string Param(std::string_view name) const;
  // First value of a query parameter (percent-decoded), or "".
  std::string Query(std::string_view name) const;
  // Remote address without the port.
  std::string RemoteIP() const;
};

// What a WebSocket handed to the server (WebSocket::Serve) is told. The functions run on the
// server's worker threads, one at a time for one connection, so they may block briefly and need
// no lock among themselves.
struct WebSocketEvents {
  // Each incoming text or binary message; the next one is read once this returns.
  std::function<void(std::string message)> message;
  // Every `tick_every` while the connection is open; not at all when tick_every is 0.
  std::function<void()> tick;
  std::chrono::milliseconds tick_every{0};
  // Once, when the connection is over (closed by either side, dropped or the server stopped).
  // All three functions are released after it.
  std::function<void()> end;
};

// A WebSocket connection taken over from a request. Two ways to use it:
// - blocking: the handler keeps its worker thread and calls Read and Write... until it is done;
//   when the handler returns the connection is closed;
// - served: the handler calls Serve and returns; the connection stays open, its messages go to
//   the events on worker threads, and QueueTexts sends without waiting.
// Read and the writes may be called from different threads, but each from one thread at a time.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Cancelled once the connection is over or the server shuts down.
  virtual const Context& Ctx() const = 0;
  // Next text or binary message; an error of kind ErrClosed once the peer closed, the
  // connection failed or the server shuts down. Not after Serve.
  virtual Result<std::string> Read() = 0;
  virtual Status WriteText(std::string_view text) = 0;
  // Sends each text as a message of its own, in order, in one go; stops at the first failure.
  virtual Status WriteTexts(std::span<const std::string_view> texts) = 0;
  virtual Status WriteBinary(std::string_view data) = 0;
  virtual void Close(int code = 1000, std::string_view reason = {}) = 0;
  // Queues each text as a message of its own and returns at once; the server sends them in
  // order. False once the connection is over, and when the queue would grow beyond the
  // server's max_ws_queued_bytes: a peer that falls that far behind is dropped. Any thread;
  // never blocks.
  virtual bool QueueTexts(std::span<const std::string_view> texts) = 0;
  // Hands the connection to the server (see WebSocketEvents); the handler may then return.
  // Call at most once.
  virtual void Serve(WebSocketEvents events) = 0;
  // Drops the network connection now, without a closing handshake: reads and writes in
  // progress and later ones fail. Never blocks; may be called from any thread at any time.
  virtual void Abort() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Cancelled when the client goes away, when the handler returns, and when the server shuts
  // down: at once for a streamed response, at the end of the shutdown's grace otherwise.
  // Handlers hand it to whatever may block, so that a shutdown does not wait for them.
  virtual const Context& Ctx() const = 0;
  // Cancelled only when the server shuts down, at the end of the shutdown's grace: for work a
  // request starts that must go on without its client, but not past the server's life.
  virtual const Context& ServerCtx() const { return Ctx(); }
  // Header changes after WriteHeader are ignored.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;
  // Sets the status; headers go out with the first flushed bytes. Implicit (200) at the first
  // Write.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes. Without a Content-Length header the body is sent chunked once it is
  // flushed; a small body that is still buffered when the handler returns gets a length. Bytes
  // beyond a Content-Length are dropped. False once the client is gone.
  virtual bool Write(std::string_view data) = 0;
  // Pushes status, headers and buffered bytes to the client now (streamed responses).
  virtual bool Flush() = 0;
  virtual bool HeaderWritten() const = 0;
  // Ends the response unfinished: nothing more is sent and the connection closes, so the
  // client sees a failed transfer rather than a complete body.
  virtual void Abandon() {}
  // Completes the WebSocket handshake for this request and hands the connection over. Fails
  // for a request that is not an upgrade or once the response has started.
  virtual Result<std::shared_ptr<WebSocket>> UpgradeWebSocket() = 0;

  // One complete response with a Content-Length.
  void Reply(int status, std::string_view body,
             std::string_view content_type = "text/plain; charset=utf-8");
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

struct RouteOptions {
  // Cap on the request body of this route in place of the server's max_body_bytes.
  std::optional<size_t> max_body_bytes;
  // What a request whose body is over the cap gets in place of the server's plain-text 413;
  // the connection closes after it, as after the plain one.
  struct Reply {
    int status = 413;  // a route may answer with a status of its own
    std::string content_type;
    std::string body;
    Headers headers;
  };
  std::optional<Reply> too_large;
  // Staged body: once the headers are in, this runs on a worker and either refuses the request
  // (writes a reply and returns nothing; the body is never read) or returns where the body goes.
  // The server then reads the body into that sink on its I/O threads, with the cap and the pace
  // rule applied, and runs the handler once every byte is in (Request::body_sink). A body that
  // fails on the way (the client leaves or is too slow, the server stops, Abort) drops the sink
  // without running the handler.
  std::function<std::unique_ptr<BodySink>(Request&, ResponseWriter&)> stage_body;
};

// Pattern routing: "METHOD /path/{name}/{rest...}" or "/path" for any method. A literal
// segment beats a wildcard, a {name} beats a {name...}, compared from the left; then a pattern
// for the method beats one for any method. {name} matches one non-empty segment, {name...}
// the rest of the path (possibly empty); a pattern ending in "/" matches everything below
// it. GET patterns also answer HEAD. Registering the same pattern again replaces its handler.
class Router {
 public:
  // Fails for a malformed pattern, which is then not registered.
  Status Handle(std::string_view pattern, Handler h, RouteOptions opts = {});
  // Finds the handler for a request and fills req.params and req.pattern; 404 or 405
  // handlers otherwise.
  Handler Match(Request& req) const;
  // The body cap of the route a request with this method and path would reach, when that
  // route sets one.
  std::optional<size_t> BodyLimit(std::string_view method, std::string_view path) const;
  // The route's own answer to a body over the cap, when it sets one.
  const RouteOptions::Reply* TooLargeReply(std::string_view method, std::string_view path) const;
  // The stage_body of the route a request with this method and path would reach, when it sets
  // one.
  const std::function<std::unique_ptr<BodySink>(Request&, ResponseWriter&)>* BodyStager(
      std::string_view method, std::string_view path) const;
  void SetNotFound(Handler h) { not_found_ = std::move(h); }

 private:
  struct Route;
  const Route* find(std::string_view method, std::string_view path,
                    std::map<std::string, std::string>* params,
                    std::vector<std::string>* allowed) const;
  std::vector<std::shared_ptr<const Route>> routes_;
  Handler not_found_;
};

// A bound, listening TCP socket that a server can take over.
class Listener {
 public:
  Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  // host "" listens on every interface (IPv6 dual-stack, IPv4 when IPv6 is unavailable);
  // port 0 picks a free port. A port in use is an error now, not at Start.
  static Result<Listener> Listen(std::string_view host, int port);
  int Port() const;
  std::string Address() const;

 private:
  friend class detail::ServerCore;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves HTTP/1.1 on a few I/O threads; handlers run on a bounded pool of worker threads, so a
// handler may block without holding up other connections. Start, SwapListener and Shutdown may
// be called from any thread but not from a handler; Running and Port from anywhere.
class HttpServer {
 public:
  struct Options {
    // From the connection (on a kept-alive connection: from the first byte of the next
    // request) to the end of the request headers.
    std::chrono::milliseconds header_timeout{10'000};
    // A request body may take body_grace to get going; from then on it must keep arriving at
    // min_body_rate bytes a second, averaged over any span of body_grace, or it is cut.
    std::chrono::milliseconds body_grace{20'000};
    size_t min_body_rate = 16 * 1024;
    // How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds keep_alive_timeout{15'000};
    // Longest a read or write may go without progress. An idle WebSocket is pinged, and
    // dropped when its peer does not answer within this time.
    std::chrono::milliseconds idle_timeout{120'000};
    size_t max_header_bytes = 32 * 1024;       // beyond, or one field beyond 65,535 bytes: 431
    size_t max_body_bytes = 32 * 1024 * 1024;  // beyond: 413; routes may set their own
    // Request bodies held in memory at once, over every connection, from their first byte until
    // their handler returns; a body that would go beyond gets 503. Staged bodies do not count.
    size_t max_body_memory = 64 * 1024 * 1024;
    size_t max_ws_message_bytes = 0;  // beyond: the WebSocket is closed; 0: max_body_bytes
    // The server's own answers to what it refuses before any handler runs (413, 431, 503 and
    // so on), by their `status`, in place of its plain-text ones; a route's too_large wins.
    std::vector<RouteOptions::Reply> refusals;
    // Longest a WebSocket message may take to go out; beyond, the connection is dropped. 0: no
    // limit.
    std::chrono::milliseconds ws_write_timeout{0};
    // Bytes a WebSocket may have waiting to go out (QueueTexts); beyond, it is dropped.
    size_t max_ws_queued_bytes = 4 * 1024 * 1024;
    // Open connections, in all and from one client address (connections that come through a
    // tunnel relay of this process count as one address of their own). A connection beyond either
    // cap takes the place of the oldest one that waits for a request (an idle one first), or is
    // closed at once when every one is busy. Running out of descriptors lowers the cap for a
    // while, so that the rest of the program keeps some.
    size_t max_connections = 512;
    size_t max_connections_per_address = 128;
    int io_threads = 2;
    // Threads that run handlers, started as needed and ended when idle; requests beyond wait
    // for a free one.
    int max_workers = 64;
    // How often the allocator is asked whether it keeps much free memory, and then to hand it
    // back to the system (after a burst of bodies or of WebSocket output); 0: never.
    std::chrono::milliseconds memory_check_every{0};
  };

  HttpServer(Router router, Options opts);
  explicit HttpServer(Router router);
  // Shutdown with no grace, then waits for handlers that are still running; they have been
  // told to end (their Ctx is cancelled and their connection closed).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts serving on `l`. Fails when already serving.
  Status Start(Listener l);
  // Starts accepting on `l`, then closes the current listener; open connections carry on, and
  // one of the two ports answers at every moment.
  Status SwapListener(Listener l);
  // Stops accepting and closes idle connections. WebSockets and streamed responses are told
  // to end at once (their Ctx is cancelled, Read fails); other requests in flight get up to
  // `grace` to finish. Then every handler's Ctx is cancelled, every connection closed, and
  // Shutdown returns, also when a handler is still running.
  void Shutdown(std::chrono::milliseconds grace);
  bool Running() const;
  int Port() const;

 private:
  std::unique_ptr<detail::ServerCore> core_;
};

}  // namespace kv::net
