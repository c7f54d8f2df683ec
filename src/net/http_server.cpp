#include "net/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/strings.h"
#include "net/detail/url.h"

namespace kv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

struct Listener::Impl {
  // The acceptor needs an io_context until a server takes its socket over; nothing runs it.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  tcp::endpoint endpoint;
};

Listener::Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

namespace {

std::string hostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // Dual-stack sockets see IPv4 peers as ::ffff:a.b.c.d; show them as the IPv4 they are.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return hostPort(addr.to_string(), ep.port());
}

ErrorCode openAndBind(tcp::acceptor& acc, const tcp::endpoint& ep, bool dual_stack) {
  ErrorCode ec;
  acc.open(ep.protocol(), ec);
  if (ec) return ec;
  if (dual_stack) acc.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
  // Lets a restarted program bind while old connections sit in TIME_WAIT. On Windows the same
  // option would let a second listener steal a busy port.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ErrorCode ignored;
    acc.close(ignored);
  }
  return ec;
}

bool ipv6Unavailable(const ErrorCode& ec) {
  return ec == asio::error::address_family_not_supported ||
         ec == boost::system::errc::address_not_available ||
         ec == boost::system::errc::protocol_not_supported;
}

// Closes a listening socket that was released from its Listener but could not be used.
void discardNative(tcp::acceptor::protocol_type protocol, tcp::acceptor::native_handle_type fd) {
  asio::io_context ioc(1);
  tcp::acceptor acceptor(ioc);
  ErrorCode ignored;
  acceptor.assign(protocol, fd, ignored);
}

Error errorFrom(std::string_view where, const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category()) return Error::FromErrno(where, ec.value());
  return Error(std::string(where) + ": " + ec.message());
}

}  // namespace

Result<Listener> Listener::Listen(std::string_view host, int port) {
  std::string where = "listen tcp " + hostPort(host, port);
  if (port < 0 || port > 65535) return Fail(where + ": invalid port");
  auto impl = std::make_unique<Impl>();
  auto uport = static_cast<unsigned short>(port);
  ErrorCode ec;
  try {
    if (host.empty()) {
      ec = openAndBind(impl->acceptor, tcp::endpoint(asio::ip::address_v6::any(), uport), true);
      if (ec && ipv6Unavailable(ec)) {
        ec = openAndBind(impl->acceptor, tcp::endpoint(asio::ip::address_v4::any(), uport), false);
      }
    } else {
      std::string_view literal = host;
      if (literal.starts_with('[') && literal.ends_with(']')) {
        literal = literal.substr(1, literal.size() - 2);
      }
      auto addr = asio::ip::make_address(literal, ec);
      if (ec) {
        tcp::resolver resolver(impl->ioc);
        auto results = resolver.resolve(host, "", tcp::resolver::passive, ec);
        if (!ec && results.empty()) ec = asio::error::host_not_found;
        if (!ec) addr = results.begin()->endpoint().address();
      }
      if (!ec) ec = openAndBind(impl->acceptor, tcp::endpoint(addr, uport), false);
    }
    if (!ec) impl->endpoint = impl->acceptor.local_endpoint(ec);
  } catch (const std::exception& e) {
    return Fail(where + ": " + e.what());
  }
  if (ec) return Fail(errorFrom(where, ec));
  Listener l;
  l.impl_ = std::move(impl);
  return l;
}

int Listener::Port() const { return impl_ ? impl_->endpoint.port() : 0; }

std::string Listener::Address() const { return impl_ ? endpointText(impl_->endpoint) : ""; }

namespace {

using Clock = std::chrono::steady_clock;
using RequestMessage = http::request<http::string_body>;

struct IoResult {
  ErrorCode ec;
  std::size_t bytes = 0;
};

// Where a completion handler leaves its result for the thread that waits for it.
class Waiter {
 public:
  void Set(ErrorCode ec, std::size_t n) {
    std::lock_guard lk(mu_);
    result_ = {ec, n};
    done_ = true;
    cv_.notify_all();
  }
  IoResult Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  IoResult result_;
};

// Completion handler for Asio and Beast operations of either signature.
struct Completion {
  std::shared_ptr<Waiter> waiter;
  void operator()(ErrorCode ec, std::size_t n) const { waiter->Set(ec, n); }
  void operator()(ErrorCode ec) const { waiter->Set(ec, 0); }
};

bool isHttpError(const ErrorCode& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

std::string reasonPhrase(int status) {
  auto s = http::int_to_status(static_cast<unsigned>(status));
  if (s == http::status::unknown) return "Status";
  return std::string(http::obsolete_reason(s));
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// An answer of our own to a request no handler sees; the connection closes after it.
std::string simpleResponse(int status) {
  std::string body = std::to_string(status) + " " + reasonPhrase(status) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c > ' ' && c < 127 && c != ':' &&
           std::string_view("()<>@,;\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

// Header values cannot carry line breaks: they would start a header of the sender's choosing.
std::string headerValue(std::string_view v) {
  std::string out(v);
  for (auto& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// A route's own answer to a refused request, closing the connection like simpleResponse.
std::string cannedResponse(int status, const RouteOptions::Reply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                    "\r\nContent-Type: " + headerValue(reply.content_type) + "\r\n";
  for (const auto& [name, value] : reply.headers) {
    out += headerValue(name) + ": " + headerValue(value) + "\r\n";
  }
  return out + "Content-Length: " + std::to_string(reply.body.size()) +
         "\r\nConnection: close\r\n\r\n" + reply.body;
}

// What a WebSocket writes, gathered and handed to the socket in large writes: a burst of small
// messages then costs a few system calls instead of one each. A write completes once its bytes
// are queued; beyond kHighWater queued bytes it waits for the socket. A flush that does not
// finish within the write time-out closes the socket, so a peer that stops reading cannot hold
// a writer for ever. Used on the connection's strand only, like the stream it wraps.
class CoalescingStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;
  static constexpr size_t kHighWater = 256 * 1024;

  CoalescingStream(beast::tcp_stream&& next, std::chrono::milliseconds write_timeout)
      : next_(std::move(next)), state_(std::make_shared<State>(next_.get_executor())) {
    state_->owner = this;
    state_->write_timeout = write_timeout;
  }
  ~CoalescingStream() {
    state_->owner = nullptr;
    // Nobody will make room any more: waiting writers learn that the connection is over.
    for (auto& h : state_->parked) {
      asio::post(next_.get_executor(),
                 [h = std::move(h)]() mutable { h(asio::error::operation_aborted); });
    }
    state_->parked.clear();
  }
  CoalescingStream(const CoalescingStream&) = delete;
  CoalescingStream& operator=(const CoalescingStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          std::size_t n = asio::buffer_size(b);
          auto& st = *state_;
          if (st.failed) return complete(std::move(handler), st.failed, 0);
          st.pending.resize(st.pending.size() + n);
          asio::buffer_copy(asio::buffer(st.pending.data() + st.pending.size() - n, n), b);
          flush();
          if (st.pending.size() + st.inflight.size() <= kHighWater) {
            return complete(std::move(handler), ErrorCode(), n);
          }
          st.parked.push_back(
              [h = std::move(handler), n](ErrorCode ec) mutable { std::move(h)(ec, ec ? 0 : n); });
        },
        token, buffers);
  }

  // Queues one unmasked, unfragmented text frame. Whole frames are all the queue ever holds
  // between two handlers of the strand (the WebSocket hands each of its frames over in one
  // write, nothing is fragmented or compressed), so a frame added here never splits one of
  // the WebSocket's own.
  void QueueTextFrame(std::string_view payload) {
    auto& st = *state_;
    if (st.failed) return;
    unsigned char head[10];
    size_t head_size = 2;
    head[0] = 0x81;  // FIN, text
    std::uint64_t n = payload.size();
    if (n <= 125) {
      head[1] = static_cast<unsigned char>(n);
    } else if (n <= 0xffff) {
      head[1] = 126;
      head[2] = static_cast<unsigned char>(n >> 8);
      head[3] = static_cast<unsigned char>(n);
      head_size = 4;
    } else {
      head[1] = 127;
      for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
      head_size = 10;
    }
    st.pending.insert(st.pending.end(), head, head + head_size);
    st.pending.insert(st.pending.end(), payload.begin(), payload.end());
  }

  // Starts writing what is queued; the error that ended the connection, if any.
  ErrorCode Flush() {
    flush();
    return state_->failed;
  }
  bool Writable() const { return state_->pending.size() + state_->inflight.size() <= kHighWater; }

  // Calls `handler` once the queue is back under kHighWater, or with the error that ended the
  // connection.
  template <class Handler>
  void WhenWritable(Handler&& handler) {
    auto& st = *state_;
    flush();
    if (st.failed || Writable()) return complete(std::forward<Handler>(handler), st.failed, 0);
    st.parked.push_back(
        [h = std::forward<Handler>(handler)](ErrorCode ec) mutable { std::move(h)(ec, 0); });
  }

  // Waits until everything queued reached the socket (or failed to), then tears the TCP
  // connection down as the WebSocket closing handshake expects.
  template <class Handler>
  friend void async_teardown(beast::role_type role, CoalescingStream& s, Handler&& handler) {
    asio::async_initiate<Handler, void(ErrorCode)>(
        [&s, role](auto h) {
          auto& st = *s.state_;
          st.teardown = [h = std::move(h)](ErrorCode ec) mutable { std::move(h)(ec); };
          st.teardown_role = role;
          if ((st.pending.empty() && !st.flushing) || st.failed) s.teardownNow();
        },
        handler);
  }

 private:
  struct State {
    explicit State(const executor_type& ex) : timer(ex) {}
    CoalescingStream* owner = nullptr;  // null once the stream is gone
    std::chrono::milliseconds write_timeout{0};
    std::vector<char> pending;   // queued, not yet handed to the socket
    std::vector<char> inflight;  // being written now
    bool flushing = false;
    ErrorCode failed;
    // Writers waiting for room: the WebSocket's own and whole batches of messages.
    std::vector<std::move_only_function<void(ErrorCode)>> parked;
    std::move_only_function<void(ErrorCode)> teardown;  // waits for the last flush
    beast::role_type teardown_role = beast::role_type::server;
    asio::steady_timer timer;
    std::uint64_t flush_seq = 0;
  };

  template <class Handler>
  void complete(Handler&& handler, ErrorCode ec, std::size_t n) {
    asio::post(next_.get_executor(),
               beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
  }

  void teardownNow() {
    auto h = std::move(state_->teardown);
    state_->teardown = nullptr;
    beast::async_teardown(state_->teardown_role, next_,
                          [h = std::move(h)](ErrorCode ec) mutable { h(ec); });
  }

  void flush() {
    auto& st = *state_;
    if (st.flushing || st.pending.empty() || st.failed) return;
    st.flushing = true;
    st.inflight.swap(st.pending);
    st.pending.clear();
    std::uint64_t seq = ++st.flush_seq;
    if (st.write_timeout.count() > 0) {
      st.timer.expires_after(st.write_timeout);
      st.timer.async_wait([state = state_, seq](ErrorCode ec) {
        if (ec || seq != state->flush_seq || !state->flushing || !state->owner) return;
        ErrorCode ignored;
        state->owner->next_.socket().close(ignored);
      });
    }
    asio::async_write(next_, asio::buffer(st.inflight),
                      [state = state_](ErrorCode ec, std::size_t) { flushed(state, ec); });
  }

  static void flushed(const std::shared_ptr<State>& state, ErrorCode ec) {
    auto& st = *state;
    st.flushing = false;
    ++st.flush_seq;
    st.timer.cancel();
    st.inflight.clear();
    if (ec && !st.failed) st.failed = ec;
    if (!st.owner) return;
    CoalescingStream& self = *st.owner;
    if (!st.failed) self.flush();
    if (!st.parked.empty() && (st.failed || self.Writable())) {
      for (auto& h : st.parked) {
        asio::post(self.next_.get_executor(),
                   [h = std::move(h), ec = st.failed]() mutable { h(ec); });
      }
      st.parked.clear();
    }
    if (st.teardown && (st.failed || (!st.flushing && st.pending.empty()))) self.teardownNow();
  }

  beast::tcp_stream next_;
  std::shared_ptr<State> state_;
};

class ServerCore;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ServerCore& server, tcp::socket socket, std::string remote)
      : server_(server),
        ex_(socket.get_executor()),
        stream_(std::in_place, std::move(socket)),
        remote_(std::move(remote)),
        accepted_at_(Clock::now()) {}

  // The connection's own thread: reads requests and runs their handlers until the end.
  void Run();
  // Shutdown has begun: an idle connection closes, a long-lived response is told to end.
  void BeginShutdown();
  // The grace period is over.
  void ForceClose();

  // Starts `start(Completion)` on the connection's strand and waits for the completion.
  template <class Start>
  IoResult Await(Start start) {
    auto waiter = std::make_shared<Waiter>();
    asio::post(ex_, [&start, waiter] { start(Completion{waiter}); });
    return waiter->Wait();
  }

  bool WriteAll(std::string_view bytes);
  void CancelRequest();
  bool ServerStopping() const;
  // The response has turned into a stream that only ends when told to.
  void SetLongLived();
  Status AcceptWebSocket(const RequestMessage& msg, const Headers& headers);

  Result<std::string> WsRead();
  Status WsWrite(std::string_view data, bool text);
  Status WsWriteTexts(std::span<const std::string_view> texts);
  void WsClose(int code, std::string_view reason);
  void AbortWs();

 private:
  enum class Phase { kReading, kHandling, kDone };
  struct ReadOutcome {
    bool ok = false;
    int reject_status = 0;  // respond with this before closing; 0: close silently
    const RouteOptions::Reply* reply = nullptr;  // the route's own answer to the refusal
  };

  ReadOutcome readRequest(http::request_parser<http::string_body>& parser, bool first);
  ReadOutcome failedRead(const ErrorCode& ec);
  bool serve(RequestMessage& msg);
  bool buildRequest(RequestMessage& msg, Request& req);
  size_t bodyLimit(const RequestMessage& msg) const;
  const RouteOptions::Reply* tooLargeReply(const RequestMessage& msg) const;
  void startWatch();
  bool stopWatch();
  void lingerClose();
  void postClose();
  void postWsGoingAway();
  bool setPhase(Phase p);
  beast::tcp_stream& lowest() { return ws_ ? beast::get_lowest_layer(*ws_) : *stream_; }

  ServerCore& server_;
  asio::any_io_executor ex_;
  // Touched only on the strand, or by the connection's thread while nothing is pending.
  std::optional<beast::tcp_stream> stream_;
  std::optional<websocket::stream<CoalescingStream>> ws_;
  bool ws_close_started_ = false;
  beast::flat_buffer buffer_;
  std::shared_ptr<Waiter> watch_;
  std::string remote_;
  Clock::time_point accepted_at_;

  std::mutex mu_;  // guards the fields below
  Phase phase_ = Phase::kReading;
  bool long_lived_ = false;
  bool upgraded_ = false;
  std::shared_ptr<CancelFunc> cancel_request_;
  std::atomic<bool> handler_done_{false};
};

class ServerCore {
 public:
  ServerCore(Router router, HttpServer::Options opts)
      : router_(std::move(router)), opts_(std::move(opts)) {
    opts_.io_threads = std::max(1, opts_.io_threads);
  }
  ~ServerCore() { Shutdown(std::chrono::milliseconds(0)); }

  Status Start(tcp::acceptor::protocol_type protocol, tcp::acceptor::native_handle_type fd,
               int port);
  Status Swap(tcp::acceptor::protocol_type protocol, tcp::acceptor::native_handle_type fd,
              int port);
  void Shutdown(std::chrono::milliseconds grace);
  bool Running() const { return running_; }
  int Port() const { return port_; }

  const Router& router() const { return router_; }
  const HttpServer::Options& opts() const { return opts_; }
  bool Stopping() const { return stopping_; }
  const Context& serverContext() const { return server_ctx_; }
  void ConnFinished(std::uint64_t id);

 private:
  struct Acceptor {
    explicit Acceptor(asio::io_context& ioc)
        : acceptor(asio::make_strand(ioc)), retry(acceptor.get_executor()) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
  };
  struct ConnEntry {
    std::shared_ptr<Conn> conn;
    std::jthread thread;
    bool finished = false;
  };

  Result<std::shared_ptr<Acceptor>> adopt(tcp::acceptor::protocol_type protocol,
                                          tcp::acceptor::native_handle_type fd);
  void acceptNext(const std::shared_ptr<Acceptor>& a);
  void addConn(tcp::socket socket);
  void closeAcceptor(const std::shared_ptr<Acceptor>& a);
  std::vector<std::jthread> takeFinishedLocked();
  void stopIo();

  Router router_;
  HttpServer::Options opts_;

  std::mutex lifecycle_mu_;  // serialises Start, Swap and Shutdown
  std::unique_ptr<asio::io_context> ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::jthread> io_threads_;
  Context server_ctx_ = Context::Background();
  CancelFunc cancel_server_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> port_{0};

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Acceptor>> acceptors_;
  std::map<std::uint64_t, ConnEntry> conns_;
  std::uint64_t next_conn_id_ = 1;
  size_t active_conns_ = 0;
  int io_running_ = 0;
};

class Writer : public ResponseWriter {
 public:
  Writer(Conn& conn, const Request& req, const RequestMessage& msg, Context ctx)
      : conn_(conn),
        msg_(msg),
        ctx_(std::move(ctx)),
        head_(req.method == "HEAD"),
        http11_(msg.version() >= 11),
        keep_alive_(msg.keep_alive()),
        upgrade_request_(websocket::is_upgrade(msg)) {}

  const Context& Ctx() const override { return ctx_; }

  void SetHeader(std::string_view name, std::string_view value) override {
    if (wrote_header_) return;
    headers_.erase(std::string(name));
    headers_.emplace(name, value);
  }

  void AddHeader(std::string_view name, std::string_view value) override {
    if (wrote_header_) return;
    headers_.emplace(name, value);
  }

  void WriteHeader(int status) override {
    if (wrote_header_ || (status >= 100 && status < 200)) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    wrote_header_ = true;
    if (auto it = headers_.find("Content-Length"); it != headers_.end()) {
      if (auto n = base::ParseInt(base::TrimSpace(it->second)); n && *n >= 0) {
        declared_length_ = static_cast<std::uint64_t>(*n);
      } else {
        headers_.erase(it);
      }
    }
  }

  bool Write(std::string_view data) override {
    if (upgraded_ || failed_) return false;
    if (!wrote_header_) WriteHeader(200);
    if (!bodyAllowed(status_)) return data.empty();
    bool complete = true;
    if (declared_length_) {
      std::uint64_t used = (head_ ? head_bytes_ : sent_bytes_ + buffer_.size());
      std::uint64_t room = *declared_length_ > used ? *declared_length_ - used : 0;
      if (data.size() > room) {
        data = data.substr(0, room);
        complete = false;
      }
    }
    if (head_) {
      head_bytes_ += data.size();
      return complete;
    }
    buffer_.append(data);
    if (buffer_.size() >= kFlushAt && !flushOut(false)) return false;
    return complete;
  }

  bool Flush() override {
    if (upgraded_ || failed_) return false;
    if (!wrote_header_) WriteHeader(200);
    return flushOut(false);
  }

  bool HeaderWritten() const override { return wrote_header_; }

  void Abandon() override {
    buffer_.clear();
    failed_ = true;
    keep_alive_ = false;
  }

  Result<std::unique_ptr<WebSocket>> UpgradeWebSocket() override;

  // Completes the response; true when the connection may carry another request.
  bool Finish() {
    if (upgraded_) return false;
    if (failed_) return false;
    if (!wrote_header_) WriteHeader(200);
    if (!flushOut(true) || failed_) return false;
    if (framing_ == Framing::kLength && !head_ && declared_length_ &&
        sent_bytes_ != *declared_length_) {
      return false;  // the client still waits for bytes that will never come
    }
    return keep_alive_ && framing_ != Framing::kUntilClose;
  }

  // A handler threw: a 500 if nothing went out yet, otherwise the response is cut short.
  bool Abort() {
    if (upgraded_ || header_sent_) return false;
    headers_.clear();
    buffer_.clear();
    head_bytes_ = 0;
    declared_length_.reset();
    wrote_header_ = false;
    keep_alive_ = false;
    SetHeader("Content-Type", "text/plain; charset=utf-8");
    WriteHeader(500);
    Write("500 internal server error\n");
    return Finish();
  }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  static constexpr size_t kFlushAt = 32 * 1024;

  bool flushOut(bool final) {
    std::string out;
    if (!header_sent_) out = header(final);
    if (!buffer_.empty() && !head_ && framing_ != Framing::kNone) {
      if (framing_ == Framing::kChunked) {
        char size[32];
        int n = std::snprintf(size, sizeof size, "%zx\r\n", buffer_.size());
        out.append(size, static_cast<size_t>(n));
        out += buffer_;
        out += "\r\n";
      } else {
        out += buffer_;
      }
      sent_bytes_ += buffer_.size();
    }
    buffer_.clear();
    if (final && framing_ == Framing::kChunked && !head_) out += "0\r\n\r\n";
    if (out.empty()) return true;
    if (!conn_.WriteAll(out)) {
      failed_ = true;
      conn_.CancelRequest();
    }
    return !failed_;
  }

  std::string header(bool final) {
    header_sent_ = true;
    headers_.erase("Transfer-Encoding");
    if (!bodyAllowed(status_)) {
      framing_ = Framing::kNone;
      if (status_ != 304) headers_.erase("Content-Length");
    } else if (declared_length_) {
      framing_ = Framing::kLength;
    } else if (final) {
      std::uint64_t n = head_ ? head_bytes_ : buffer_.size();
      headers_.emplace("Content-Length", std::to_string(n));
      declared_length_ = n;
      framing_ = Framing::kLength;
    } else if (http11_) {
      headers_.emplace("Transfer-Encoding", "chunked");
      framing_ = Framing::kChunked;
      conn_.SetLongLived();
    } else {
      framing_ = Framing::kUntilClose;
      conn_.SetLongLived();
    }
    auto conn_header = headers_.find("Connection");
    bool handler_closes =
        conn_header != headers_.end() && base::EqualFold(conn_header->second, "close");
    if (handler_closes || framing_ == Framing::kUntilClose || conn_.ServerStopping()) {
      keep_alive_ = false;
    }
    headers_.erase("Connection");
    if (!keep_alive_) {
      headers_.emplace("Connection", "close");
    } else if (!http11_) {
      headers_.emplace("Connection", "keep-alive");
    }

    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + reasonPhrase(status_) + "\r\n";
    for (const auto& [name, value] : headers_) {
      if (!validHeaderName(name)) continue;
      out += name;
      out += ": ";
      out += headerValue(value);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  Conn& conn_;
  const RequestMessage& msg_;
  Context ctx_;
  const bool head_;
  const bool http11_;
  bool keep_alive_;
  const bool upgrade_request_;

  Headers headers_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool header_sent_ = false;
  bool upgraded_ = false;
  bool failed_ = false;
  Framing framing_ = Framing::kNone;
  std::optional<std::uint64_t> declared_length_;
  std::string buffer_;
  std::uint64_t sent_bytes_ = 0;
  std::uint64_t head_bytes_ = 0;
};

class WebSocketImpl : public WebSocket {
 public:
  explicit WebSocketImpl(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  Result<std::string> Read() override {
    std::lock_guard lk(read_mu_);
    return conn_->WsRead();
  }
  Status WriteText(std::string_view text) override {
    std::lock_guard lk(write_mu_);
    return conn_->WsWrite(text, true);
  }
  Status WriteTexts(std::span<const std::string_view> texts) override {
    std::lock_guard lk(write_mu_);
    return conn_->WsWriteTexts(texts);
  }
  Status WriteBinary(std::string_view data) override {
    std::lock_guard lk(write_mu_);
    return conn_->WsWrite(data, false);
  }
  void Close(int code, std::string_view reason) override {
    std::lock_guard lk(write_mu_);
    conn_->WsClose(code, reason);
  }
  void Abort() override { conn_->AbortWs(); }

 private:
  std::shared_ptr<Conn> conn_;
  std::mutex read_mu_;
  std::mutex write_mu_;  // writes and close share the outgoing side
};

Result<std::unique_ptr<WebSocket>> Writer::UpgradeWebSocket() {
  if (!upgrade_request_) return Fail("websocket upgrade: not an upgrade request");
  if (wrote_header_ || upgraded_) return Fail("websocket upgrade: response already started");
  wrote_header_ = true;
  upgraded_ = true;
  auto st = conn_.AcceptWebSocket(msg_, headers_);
  if (!st) return Fail(Wrap(st.error(), "websocket upgrade"));
  return std::unique_ptr<WebSocket>(std::make_unique<WebSocketImpl>(conn_.shared_from_this()));
}

void Conn::Run() {
  bool first = true;
  for (;;) {
    if (!setPhase(Phase::kReading)) break;
    http::request_parser<http::string_body> parser;
    auto outcome = readRequest(parser, first);
    first = false;
    if (!outcome.ok) {
      if (outcome.reject_status != 0) {
        WriteAll(outcome.reply ? cannedResponse(outcome.reject_status, *outcome.reply)
                               : simpleResponse(outcome.reject_status));
      }
      break;
    }
    if (!setPhase(Phase::kHandling)) break;
    RequestMessage msg = parser.release();
    if (!serve(msg)) break;
  }
  setPhase(Phase::kDone);
  handler_done_ = true;
  // A handler that returns without closing its WebSocket still says goodbye properly.
  Await([this](Completion done) {
    if (!ws_ || !ws_->is_open() || ws_close_started_) return done(ErrorCode());
    ws_close_started_ = true;
    ws_->async_close(websocket::close_code::normal, done);
  });
  lingerClose();
  // Streams are released on the strand so that no handler of theirs runs concurrently.
  Await([this](Completion done) {
    if (ws_) beast::get_lowest_layer(*ws_).close();
    if (stream_) stream_->close();
    ws_.reset();
    stream_.reset();
    done(ErrorCode());
  });
}

bool Conn::setPhase(Phase p) {
  std::lock_guard lk(mu_);
  if (p != Phase::kDone && server_.Stopping()) return false;
  phase_ = p;
  long_lived_ = false;
  return true;
}

Conn::ReadOutcome Conn::readRequest(http::request_parser<http::string_body>& parser, bool first) {
  const auto& opts = server_.opts();
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(opts.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  // The cap depends on the route, known once the header is in; it is set before any body byte.
  parser.body_limit(boost::none);

  if (!first && buffer_.size() == 0) {
    // Between requests the client may stay silent up to the idle time-out.
    auto r = Await([&](Completion done) {
      stream_->expires_after(opts.idle_timeout);
      stream_->async_read_some(buffer_.prepare(4096), done);
    });
    if (r.ec) return {};
    buffer_.commit(r.bytes);
  }
  auto deadline = (first ? accepted_at_ : Clock::now()) + opts.header_timeout;
  auto r = Await([&](Completion done) {
    stream_->expires_at(deadline);
    http::async_read_header(*stream_, buffer_, parser, done);
  });
  if (r.ec) return failedRead(r.ec);

  const auto& msg = parser.get();
  size_t limit = bodyLimit(msg);
  const RouteOptions::Reply* too_large = tooLargeReply(msg);
  if (auto declared = parser.content_length(); declared && *declared > limit) {
    return {.reject_status = 413, .reply = too_large};
  }
  parser.body_limit(static_cast<std::uint64_t>(limit));
  if (!parser.is_done() && msg.version() >= 11 &&
      base::EqualFold(base::TrimSpace(msg[http::field::expect]), "100-continue")) {
    if (!WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return {};
  }
  while (!parser.is_done()) {
    r = Await([&](Completion done) {
      stream_->expires_after(opts.idle_timeout);
      http::async_read_some(*stream_, buffer_, parser, done);
    });
    if (r.ec) {
      auto out = failedRead(r.ec);
      if (out.reject_status == 413) out.reply = too_large;
      return out;
    }
  }
  return {.ok = true};
}

Conn::ReadOutcome Conn::failedRead(const ErrorCode& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return {.reject_status = 431};
  }
  if (ec == http::error::body_limit) return {.reject_status = 413};
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return {};
  if (isHttpError(ec)) return {.reject_status = 400};
  return {};  // time-out or a network error: nobody to answer
}

// The percent-decoded path of a request target and its raw query; nothing for a target no
// handler should see.
std::optional<std::string> targetPath(std::string_view target, std::string* raw_query) {
  // An absolute-form target carries scheme and host in front of the path.
  if (auto scheme = target.find("://");
      scheme != std::string_view::npos &&
      target.substr(0, scheme).find('/') == std::string_view::npos) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (raw_query != nullptr && q != std::string_view::npos) {
    *raw_query = std::string(target.substr(q + 1));
  }
  if (!raw_path.starts_with('/')) return std::nullopt;
  auto path = detail::PercentDecode(raw_path, false);
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  // Dot segments never come from a browser; refusing them keeps {path...} safe to use.
  for (const auto& seg : base::Split(*path, '/')) {
    if (seg == "." || seg == "..") return std::nullopt;
  }
  return path;
}

bool Conn::buildRequest(RequestMessage& msg, Request& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto path = targetPath(req.target, &req.raw_query);
  if (!path) return false;
  req.path = std::move(*path);
  for (const auto& field : msg) {
    req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  req.body = std::move(msg.body());
  req.remote_addr = remote_;
  return true;
}

size_t Conn::bodyLimit(const RequestMessage& msg) const {
  size_t limit = server_.opts().max_body_bytes;
  if (auto path = targetPath(msg.target(), nullptr)) {
    if (auto own = server_.router().BodyLimit(msg.method_string(), *path)) limit = *own;
  }
  return limit;
}

const RouteOptions::Reply* Conn::tooLargeReply(const RequestMessage& msg) const {
  auto path = targetPath(msg.target(), nullptr);
  return path ? server_.router().TooLargeReply(msg.method_string(), *path) : nullptr;
}

bool Conn::serve(RequestMessage& msg) {
  Request req;
  if (!buildRequest(msg, req)) {
    WriteAll(simpleResponse(400));
    return false;
  }
  auto [ctx, cancel] = WithCancel(server_.serverContext());
  {
    std::lock_guard lk(mu_);
    cancel_request_ = std::make_shared<CancelFunc>(std::move(cancel));
  }
  bool upgrade_request = websocket::is_upgrade(msg);
  if (!upgrade_request && buffer_.size() == 0) startWatch();

  Writer w(*this, req, msg, ctx);
  Handler handler = server_.router().Match(req);
  bool keep_alive;
  try {
    handler(req, w);
    keep_alive = w.Finish();
  } catch (...) {
    keep_alive = w.Abort();
  }
  if (stopWatch()) keep_alive = false;
  CancelRequest();
  return keep_alive;
}

void Conn::startWatch() {
  // A read while the handler runs notices a client that hangs up.
  watch_ = std::make_shared<Waiter>();
  asio::post(ex_, [this, waiter = watch_] {
    stream_->socket().async_read_some(buffer_.prepare(4096),
                                      [this, waiter](ErrorCode ec, std::size_t n) {
                                        if (!ec) buffer_.commit(n);
                                        if (ec && ec != asio::error::operation_aborted)
                                          CancelRequest();
                                        waiter->Set(ec, n);
                                      });
  });
}

bool Conn::stopWatch() {
  if (!watch_) return false;
  asio::post(ex_, [this] {
    ErrorCode ignored;
    stream_->socket().cancel(ignored);
  });
  auto r = watch_->Wait();
  watch_.reset();
  return r.ec && r.ec != asio::error::operation_aborted;
}

bool Conn::ServerStopping() const { return server_.Stopping(); }

void Conn::CancelRequest() {
  std::shared_ptr<CancelFunc> cancel;
  {
    std::lock_guard lk(mu_);
    cancel = cancel_request_;
  }
  if (cancel) (*cancel)();
}

void Conn::SetLongLived() {
  bool stopping;
  {
    std::lock_guard lk(mu_);
    long_lived_ = true;
    stopping = server_.Stopping();
  }
  if (stopping) CancelRequest();
}

void Conn::lingerClose() {
  // Half-close, then read what the client still sends for a moment, so that closing with
  // unread bytes does not reset the connection before the client has read our reply.
  auto deadline = Clock::now() + std::min<Clock::duration>(std::chrono::milliseconds(500),
                                                           server_.opts().idle_timeout);
  auto r = Await([&](Completion done) {
    if (ws_ || !stream_ || !stream_->socket().is_open()) return done(asio::error::not_connected);
    ErrorCode ec;
    stream_->socket().shutdown(tcp::socket::shutdown_send, ec);
    done(ec);
  });
  if (r.ec) return;
  std::vector<char> scratch(16 * 1024);
  for (;;) {
    r = Await([&](Completion done) {
      stream_->expires_at(deadline);
      stream_->async_read_some(asio::buffer(scratch), done);
    });
    if (r.ec) return;
  }
}

bool Conn::WriteAll(std::string_view bytes) {
  auto r = Await([&](Completion done) {
    if (!stream_ || !stream_->socket().is_open()) return done(asio::error::not_connected, 0);
    stream_->expires_after(server_.opts().idle_timeout);
    asio::async_write(*stream_, asio::buffer(bytes.data(), bytes.size()), done);
  });
  return !r.ec;
}

void Conn::postClose() {
  asio::post(ex_, [self = shared_from_this()] {
    if (self->ws_ || self->stream_) self->lowest().close();
  });
}

void Conn::postWsGoingAway() {
  asio::post(ex_, [self = shared_from_this()] {
    if (!self->ws_ || !self->ws_->is_open() || self->ws_close_started_) return;
    self->ws_close_started_ = true;
    self->ws_->async_close(websocket::close_code::going_away, [self](ErrorCode) {});
  });
}

void Conn::BeginShutdown() {
  bool cancel = false;
  {
    std::lock_guard lk(mu_);
    if (phase_ == Phase::kReading) {
      postClose();
    } else if (phase_ == Phase::kHandling && long_lived_) {
      cancel = true;
      if (upgraded_) postWsGoingAway();
    }
  }
  if (cancel) CancelRequest();
}

void Conn::ForceClose() {
  CancelRequest();
  postClose();
}

Status Conn::AcceptWebSocket(const RequestMessage& msg, const Headers& headers) {
  bool stopping;
  {
    std::lock_guard lk(mu_);
    upgraded_ = true;
    long_lived_ = true;
    stopping = server_.Stopping();
  }
  const auto& opts = server_.opts();
  auto r = Await([&](Completion done) {
    stream_->expires_never();  // the WebSocket keeps its own time-outs
    ws_.emplace(std::move(*stream_), opts.ws_write_timeout);
    ws_->auto_fragment(false);
    stream_.reset();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = opts.header_timeout;
    timeouts.idle_timeout = opts.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_->set_option(timeouts);
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
      for (const auto& [name, value] : headers) {
        if (validHeaderName(name)) res.insert(name, headerValue(value));
      }
    }));
    ws_->read_message_max(opts.max_ws_message_bytes > 0 ? opts.max_ws_message_bytes
                                                        : opts.max_body_bytes);
    ws_->async_accept(msg, done);
  });
  if (r.ec) return Fail(Error(r.ec.message(), &ErrClosed));
  if (stopping) {
    CancelRequest();
    postWsGoingAway();
  }
  return Ok();
}

Result<std::string> Conn::WsRead() {
  if (handler_done_) return Fail(Error(ErrClosed));
  beast::flat_buffer buf;
  auto r = Await([&](Completion done) {
    if (!ws_) return done(asio::error::not_connected, 0);
    ws_->async_read(buf, done);
  });
  if (r.ec == websocket::error::closed) return Fail(Error(ErrClosed));
  if (r.ec) return Fail(Error("websocket read: " + r.ec.message(), &ErrClosed));
  return beast::buffers_to_string(buf.data());
}

Status Conn::WsWrite(std::string_view data, bool text) {
  if (handler_done_) return Fail(Error(ErrClosed));
  auto r = Await([&](Completion done) {
    if (!ws_ || ws_close_started_) return done(asio::error::not_connected, 0);
    ws_->text(text);
    ws_->async_write(asio::buffer(data.data(), data.size()), std::move(done));
  });
  if (r.ec) {
    CancelRequest();
    return Fail(Error("websocket write: " + r.ec.message(), &ErrClosed));
  }
  return Ok();
}

Status Conn::WsWriteTexts(std::span<const std::string_view> texts) {
  if (handler_done_) return Fail(Error(ErrClosed));
  if (texts.empty()) return Ok();
  // One frame per text, queued in one go: a burst of console lines then costs the socket a
  // few large writes instead of one small write per line.
  auto r = Await([&](Completion done) {
    if (!ws_ || ws_close_started_ || !ws_->is_open()) return done(asio::error::not_connected, 0);
    auto& out = ws_->next_layer();
    for (const auto& t : texts) out.QueueTextFrame(t);
    // Usually the socket keeps up and the writer goes on at once, without another hop.
    if (auto ec = out.Flush()) return done(ec, 0);
    if (out.Writable()) return done(ErrorCode(), 0);
    out.WhenWritable(std::move(done));
  });
  if (r.ec) {
    CancelRequest();
    return Fail(Error("websocket write: " + r.ec.message(), &ErrClosed));
  }
  return Ok();
}

void Conn::AbortWs() { postClose(); }

void Conn::WsClose(int code, std::string_view reason) {
  if (handler_done_) return;
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  Await([&](Completion done) {
    if (!ws_ || !ws_->is_open() || ws_close_started_) return done(ErrorCode());
    ws_close_started_ = true;
    ws_->async_close(why, done);
  });
}

Result<std::shared_ptr<ServerCore::Acceptor>> ServerCore::adopt(
    tcp::acceptor::protocol_type protocol, tcp::acceptor::native_handle_type fd) {
  auto a = std::make_shared<Acceptor>(*ioc_);
  ErrorCode ec;
  a->acceptor.assign(protocol, fd, ec);
  if (ec) return Fail(errorFrom("http server: take listener", ec));
  return a;
}

Status ServerCore::Start(tcp::acceptor::protocol_type protocol,
                         tcp::acceptor::native_handle_type fd, int port) {
  std::lock_guard life(lifecycle_mu_);
  if (running_) {
    discardNative(protocol, fd);
    return Fail("http server: already running");
  }
  try {
    ioc_ = std::make_unique<asio::io_context>(opts_.io_threads);
    work_.emplace(asio::make_work_guard(*ioc_));
    auto a = adopt(protocol, fd);
    if (!a) {
      work_.reset();
      ioc_.reset();
      return Fail(a.error());
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    server_ctx_ = ctx;
    cancel_server_ = std::move(cancel);
    {
      std::lock_guard lk(mu_);
      stopping_ = false;
      acceptors_.push_back(*a);
      io_running_ = opts_.io_threads;
    }
    port_ = port;
    running_ = true;
    for (int i = 0; i < opts_.io_threads; ++i) {
      io_threads_.emplace_back([this] {
        for (;;) {
          try {
            ioc_->run();
            break;
          } catch (...) {
            // A handler threw; the loop carries on for the other connections.
          }
        }
        std::lock_guard lk(mu_);
        --io_running_;
        cv_.notify_all();
      });
    }
    asio::post((*a)->acceptor.get_executor(), [this, acc = *a] { acceptNext(acc); });
  } catch (const std::exception& e) {
    stopIo();
    return Fail(std::string("http server: ") + e.what());
  }
  return Ok();
}

Status ServerCore::Swap(tcp::acceptor::protocol_type protocol, tcp::acceptor::native_handle_type fd,
                        int port) {
  std::lock_guard life(lifecycle_mu_);
  if (!running_) {
    discardNative(protocol, fd);
    return Fail("http server: not running");
  }
  auto a = adopt(protocol, fd);
  if (!a) return Fail(a.error());
  std::vector<std::shared_ptr<Acceptor>> old;
  {
    std::lock_guard lk(mu_);
    old.swap(acceptors_);
    acceptors_.push_back(*a);
  }
  asio::post((*a)->acceptor.get_executor(), [this, acc = *a] { acceptNext(acc); });
  port_ = port;
  for (auto& o : old) closeAcceptor(o);
  return Ok();
}

void ServerCore::acceptNext(const std::shared_ptr<Acceptor>& a) {
  a->acceptor.async_accept(asio::make_strand(*ioc_), [this, a](ErrorCode ec, tcp::socket socket) {
    if (!a->acceptor.is_open()) return;
    if (!ec) {
      addConn(std::move(socket));
      acceptNext(a);
      return;
    }
    // Out of descriptors and the like: try again shortly instead of spinning.
    a->retry.expires_after(std::chrono::milliseconds(50));
    a->retry.async_wait([this, a](ErrorCode wait_ec) {
      if (!wait_ec && a->acceptor.is_open()) acceptNext(a);
    });
  });
}

void ServerCore::closeAcceptor(const std::shared_ptr<Acceptor>& a) {
  auto waiter = std::make_shared<Waiter>();
  asio::post(a->acceptor.get_executor(), [a, waiter] {
    ErrorCode ec;
    a->acceptor.close(ec);
    try {
      a->retry.cancel();
    } catch (const boost::system::system_error&) {
      // The retry timer then fires once more and finds the acceptor closed.
    }
    waiter->Set(ec, 0);
  });
  waiter->Wait();
}

void ServerCore::addConn(tcp::socket socket) {
  ErrorCode ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  // Replies and WebSocket messages leave in whole writes already; waiting for the peer's
  // acknowledgement before sending the next small one only adds delay.
  socket.set_option(tcp::no_delay(true), ec);
  std::vector<std::jthread> finished;
  {
    std::lock_guard lk(mu_);
    finished = takeFinishedLocked();
    if (stopping_) return;
    auto id = next_conn_id_++;
    auto conn = std::make_shared<Conn>(*this, std::move(socket), endpointText(remote));
    try {
      ConnEntry entry{conn, std::jthread([this, conn, id] {
                        try {
                          conn->Run();
                        } catch (...) {
                          // Only allocation can fail here; the connection is dropped.
                        }
                        ConnFinished(id);
                      })};
      conns_.emplace(id, std::move(entry));
      ++active_conns_;
    } catch (const std::system_error&) {
      // No thread for it: the connection is dropped with the socket.
    }
  }
  finished.clear();  // joins outside the lock
}

void ServerCore::ConnFinished(std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(id);
  if (it != conns_.end()) {
    it->second.finished = true;
    it->second.conn.reset();
  }
  --active_conns_;
  cv_.notify_all();
}

std::vector<std::jthread> ServerCore::takeFinishedLocked() {
  std::vector<std::jthread> out;
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->second.finished) {
      out.push_back(std::move(it->second.thread));
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void ServerCore::stopIo() {
  if (!ioc_) return;
  work_.reset();
  {
    // Everything is closed by now, so the loops run dry; stopping is the fallback.
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(2), [&] { return io_running_ == 0; })) {
      ioc_->stop();
    }
  }
  io_threads_.clear();
  {
    std::lock_guard lk(mu_);
    acceptors_.clear();
  }
  ioc_.reset();
}

void ServerCore::Shutdown(std::chrono::milliseconds grace) {
  std::lock_guard life(lifecycle_mu_);
  if (!running_) return;
  std::vector<std::shared_ptr<Acceptor>> acceptors;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    // No connection is added once stopping_ is set, so the list below is complete.
    std::lock_guard lk(mu_);
    stopping_ = true;
    acceptors.swap(acceptors_);
    for (auto& [id, entry] : conns_) {
      if (entry.conn) conns.push_back(entry.conn);
    }
  }
  for (auto& a : acceptors) closeAcceptor(a);
  // Cancelling runs the handlers' callbacks, which must not run under our lock.
  for (auto& c : conns) c->BeginShutdown();
  {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, grace, [&] { return active_conns_ == 0; });
  }
  cancel_server_();
  for (auto& c : conns) c->ForceClose();
  conns.clear();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, entry] : conns_) threads.push_back(std::move(entry.thread));
  }
  threads.clear();  // joins every connection thread
  {
    std::lock_guard lk(mu_);
    conns_.clear();
  }
  acceptors.clear();
  stopIo();
  running_ = false;
  port_ = 0;
}

}  // namespace

struct HttpServer::Impl {
  Impl(Router router, Options opts) : core(std::move(router), std::move(opts)) {}

  // Takes the listening socket out of `l` and hands it to `use`.
  template <class Use>
  static Status Adopt(Listener& l, Use use) {
    if (!l.impl_ || !l.impl_->acceptor.is_open()) return Fail("http server: listener is not open");
    ErrorCode ec;
    auto protocol = l.impl_->endpoint.protocol();
    int port = l.impl_->endpoint.port();
    auto fd = l.impl_->acceptor.release(ec);
    if (ec) return Fail(errorFrom("http server: take listener", ec));
    return use(protocol, fd, port);
  }

  ServerCore core;
};

HttpServer::HttpServer(Router router, Options opts)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(opts))) {}

HttpServer::HttpServer(Router router) : HttpServer(std::move(router), Options{}) {}

HttpServer::~HttpServer() { Shutdown(std::chrono::milliseconds(0)); }

Status HttpServer::Start(Listener l) {
  return Impl::Adopt(
      l, [&](auto protocol, auto fd, int port) { return impl_->core.Start(protocol, fd, port); });
}

Status HttpServer::SwapListener(Listener l) {
  return Impl::Adopt(
      l, [&](auto protocol, auto fd, int port) { return impl_->core.Swap(protocol, fd, port); });
}

void HttpServer::Shutdown(std::chrono::milliseconds grace) { impl_->core.Shutdown(grace); }

bool HttpServer::Running() const { return impl_->core.Running(); }

int HttpServer::Port() const { return impl_->core.Port(); }

}  // namespace kv::net
