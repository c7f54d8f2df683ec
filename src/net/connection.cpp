#include "net/detail/connection.h"

#include <algorithm>
#include <limits>

#include "base/strings.h"
#include "net/detail/await.h"
#include "net/detail/server_core.h"
#include "net/detail/server_response_writer.h"
#include "net/detail/server_text.h"
#include "net/detail/server_websocket.h"
#include "net/detail/url.h"

namespace kv::net::detail {

namespace {

using namespace std::chrono_literals;

bool isHttpError(const ErrorCode& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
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
  auto path = PercentDecode(raw_path, false);
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  // Dot segments never come from a browser; refusing them keeps {path...} safe to use.
  for (const auto& seg : base::Split(*path, '/')) {
    if (seg == "." || seg == "..") return std::nullopt;
  }
  return path;
}

bool buildRequest(RequestMessage& msg, const std::string& remote, Request& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto path = targetPath(req.target, &req.raw_query);
  if (!path) return false;
  req.path = std::move(*path);
  for (const auto& field : msg) {
    req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  req.body = std::move(msg.body());
  req.remote_addr = remote;
  return true;
}

}  // namespace

// Beast keeps a header field in at most 65,535 bytes and throws beyond that, deep inside a
// read; here such a field is simply a header too large.
class Connection::Parser : public http::request_parser<http::string_body> {
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     ErrorCode& ec) override {
    constexpr size_t kMax = std::numeric_limits<std::uint16_t>::max();
    if (name_string.size() + 2 > kMax || value.size() + 2 > kMax) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

template <class Fn>
auto Connection::bind(Fn fn) {
  auto self = shared_from_this();
  return Guarded(
      [self, fn = std::move(fn)](auto... args) mutable { self->safely([&] { fn(args...); }); },
      [self] { self->lost(); });
}

Connection::Connection(std::shared_ptr<asio::io_context> io, ServerCore& server, tcp::socket socket,
                       std::string remote, std::string address, std::uint64_t id)
    : io_(std::move(io)),
      server_(server),
      id_(id),
      ex_(socket.get_executor()),
      remote_(std::move(remote)),
      address_(std::move(address)),
      accepted_at_(Clock::now()),
      phase_since_(accepted_at_.time_since_epoch().count()),
      stream_(std::make_unique<beast::tcp_stream>(std::move(socket))) {}

Connection::~Connection() {
  // The stream's timers complete on the strand; it goes there to be destroyed.
  if (stream_ && !io_->stopped()) asio::post(ex_, [stream = std::move(stream_)] {});
}

void Connection::setPhase(Phase p) {
  phase_.store(p);
  phase_since_.store(Clock::now().time_since_epoch().count());
}

void Connection::Start() {
  asio::post(ex_, [self = shared_from_this()] { self->safely([&] { self->readRequest(); }); });
}

void Connection::lost() {
  asio::post(ex_, [self = shared_from_this()] { self->closeNow(); });
}

void Connection::readRequest() {
  if (closed_) return;
  const auto& opts = server_.opts();
  parser_ = std::make_unique<Parser>();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(opts.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  // The cap depends on the route, known once the header is in; it is set before any body byte.
  parser_->body_limit(boost::none);
  header_seen_ = false;
  stream_body_ = false;
  body_parser_.reset();
  body_too_large_ = nullptr;
  body_over_cap_ = false;
  body_failed_ = false;
  body_complete_ = false;

  if (!first_ && buffer_.size() == 0) {
    // A large request should not leave its buffer behind for the connection's idle life.
    buffer_.shrink_to_fit();
    setPhase(Phase::kKeepAlive);
    stream_->expires_after(opts.keep_alive_timeout);
    stream_->async_read_some(buffer_.prepare(4096), bind([this](ErrorCode ec, std::size_t n) {
                               if (ec) return closeNow();
                               buffer_.commit(n);
                               deadline_ = Clock::now() + server_.opts().header_timeout;
                               setPhase(Phase::kHeader);
                               parse();
                             }));
    return;
  }
  setPhase(Phase::kHeader);
  deadline_ = (first_ ? accepted_at_ : Clock::now()) + opts.header_timeout;
  first_ = false;
  parse();
}

void Connection::parse() {
  for (;;) {
    if (!header_seen_ && parser_->is_header_done()) {
      header_seen_ = true;
      if (!onHeader()) return;
    }
    if (header_seen_ && stream_body_) return dispatchStreamed();
    if (parser_->is_done()) return dispatch();
    if (buffer_.size() == 0) return readMore();
    ErrorCode ec;
    std::size_t n = 0;
    try {
      n = parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      return reject(431);
    }
    buffer_.consume(n);
    if (ec == http::error::need_more) return readMore();
    if (ec) return failedRead(ec);
    if (n == 0) return readMore();
  }
}

bool Connection::onHeader() {
  const auto& opts = server_.opts();
  const auto& msg = parser_->get();
  size_t limit = bodyLimit(msg);
  if (auto declared = parser_->content_length(); declared && *declared > limit) {
    reject(413, tooLargeReply());
    return false;
  }
  parser_->body_limit(static_cast<std::uint64_t>(limit));
  if (auto path = targetPath(msg.target(), nullptr)) {
    stream_body_ = server_.router().StreamsBody(msg.method_string(), *path);
  }
  if (parser_->is_done()) return true;

  // The whole body has a deadline, so a client trickling bytes cannot hold the connection
  // for ever; a large body gets time in proportion.
  std::uint64_t expected = parser_->content_length().value_or(limit);
  auto allowance = std::chrono::seconds(
      std::min<std::uint64_t>(expected / std::max<size_t>(1, opts.min_body_rate), 24 * 3600));
  deadline_ = Clock::now() + opts.body_timeout + allowance;
  setPhase(Phase::kBody);

  if (msg.version() >= 11 &&
      base::EqualFold(base::TrimSpace(msg[http::field::expect]), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_->expires_after(opts.idle_timeout);
    asio::async_write(*stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      bind([this](ErrorCode ec, std::size_t) {
                        if (ec) return closeNow();
                        parse();
                      }));
    return false;
  }
  return true;
}

void Connection::dispatchStreamed() {
  if (server_.Stopping()) return closeNow();
  body_too_large_ = tooLargeReply();
  // Same header, and the body is read into the handler's own buffer from here on.
  body_parser_ = std::make_unique<http::request_parser<http::buffer_body>>(
      std::move(static_cast<http::request_parser<http::string_body>&>(*parser_)));
  parser_.reset();
  setPhase(Phase::kHandling);
  msg_ = RequestMessage(body_parser_->get().base());
  body_complete_ = body_parser_->is_done();
  Request req;
  if (!buildRequest(msg_, remote_, req)) return reject(400);
  auto [ctx, cancel] = WithCancel(server_.ServerContext());
  {
    std::lock_guard lk(mu_);
    cancel_request_ = std::make_shared<CancelFunc>(std::move(cancel));
    long_lived_ = false;
  }
  client_gone_ = false;
  if (body_complete_ && buffer_.size() == 0) startWatch();
  Handler handler = server_.router().Match(req);
  server_.pool().Post([self = shared_from_this(), req = std::move(req),
                       handler = std::move(handler), ctx = ctx]() mutable {
    struct Reader : BodyReader {
      Connection& conn;
      explicit Reader(Connection& c) : conn(c) {}
      Result<std::size_t> Read(char* buf, std::size_t len) override {
        return conn.ReadBody(buf, len);
      }
    } reader(*self);
    req.body_stream = &reader;
    self->runHandler(std::move(req), std::move(handler), std::move(ctx));
  });
}

Result<std::size_t> Connection::ReadBody(char* buf, std::size_t len) {
  if (len == 0) return std::size_t{0};
  auto got = std::make_shared<std::size_t>(0);
  auto r = Await(ex_, [&](Completion done) { pumpBody(buf, len, got, std::move(done)); });
  if (body_over_cap_) return Fail(Error("request body over its limit", &ErrRequestTooLarge));
  if (r.ec) {
    body_failed_ = true;
    return Fail(Error("request body: " + r.ec.message(), &ErrClosed));
  }
  return *got;
}

void Connection::pumpBody(char* out, std::size_t len, std::shared_ptr<std::size_t> got,
                          Completion done) {
  if (closed_ || !stream_ || !body_parser_) return done(asio::error::not_connected, 0);
  auto& body = body_parser_->get().body();
  while (!body_parser_->is_done() && buffer_.size() > 0) {
    body.data = out;
    body.size = len;
    body.more = true;
    ErrorCode ec;
    std::size_t used = body_parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    std::size_t produced = len - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == http::error::body_limit) {
      body_over_cap_ = true;
      return done(ec, 0);
    }
    if (ec && ec != http::error::need_buffer && ec != http::error::need_more) return done(ec, 0);
    if (produced > 0) {
      *got = produced;
      break;
    }
    if (used == 0) break;  // a chunk header or trailer needs more bytes
  }
  if (body_parser_->is_done()) {
    body_complete_ = true;
    // From here on a read only tells whether the client hangs up.
    if (buffer_.size() == 0 && !watching_) startWatch();
  }
  if (*got > 0 || body_parser_->is_done()) return done({}, *got);
  stream_->expires_at(std::min(deadline_, Clock::now() + server_.opts().idle_timeout));
  stream_->async_read_some(buffer_.prepare(64 * 1024),
                           [self = shared_from_this(), out, len, got, done = std::move(done)](
                               ErrorCode ec, std::size_t n) mutable {
                             if (ec) return done(ec, 0);
                             self->buffer_.commit(n);
                             self->safely([&] { self->pumpBody(out, len, got, std::move(done)); });
                           });
}

void Connection::readMore() {
  const auto& opts = server_.opts();
  size_t want = 64 * 1024;
  if (!header_seen_) {
    // A little beyond the cap, so that the parser sees the header go over it.
    size_t cap = opts.max_header_bytes + 4096;
    if (buffer_.size() >= cap) return reject(431);
    want = std::min(want, cap - buffer_.size());
  }
  stream_->expires_at(std::min(deadline_, Clock::now() + opts.idle_timeout));
  stream_->async_read_some(buffer_.prepare(want),
                           bind([this](ErrorCode ec, std::size_t n) { onRead(ec, n); }));
}

void Connection::onRead(ErrorCode ec, std::size_t n) {
  if (closed_) return;
  // The end of the stream, a time-out or a network error: nobody to answer.
  if (ec) return closeNow();
  buffer_.commit(n);
  parse();
}

void Connection::failedRead(const ErrorCode& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return reject(431);
  if (ec == http::error::body_limit) return reject(413, tooLargeReply());
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return closeNow();
  if (isHttpError(ec)) return reject(400);
  closeNow();
}

void Connection::reject(int status, const RouteOptions::Reply* reply) {
  if (closed_) return;
  setPhase(Phase::kClosing);
  auto text = std::make_shared<std::string>(reply ? CannedResponse(reply->status, *reply)
                                                  : SimpleResponse(status));
  stream_->expires_after(server_.opts().header_timeout);
  asio::async_write(*stream_, asio::buffer(*text), bind([this, text](ErrorCode ec, std::size_t) {
    if (ec) return closeNow();
    lingerClose();
  }));
}

size_t Connection::bodyLimit(const RequestMessage& msg) const {
  size_t limit = server_.opts().max_body_bytes;
  if (auto path = targetPath(msg.target(), nullptr)) {
    if (auto own = server_.router().BodyLimit(msg.method_string(), *path)) limit = *own;
  }
  return limit;
}

const RouteOptions::Reply* Connection::tooLargeReply() const {
  if (!parser_ || !header_seen_) return nullptr;
  const auto& msg = parser_->get();
  auto path = targetPath(msg.target(), nullptr);
  return path ? server_.router().TooLargeReply(msg.method_string(), *path) : nullptr;
}

void Connection::dispatch() {
  if (server_.Stopping()) return closeNow();
  setPhase(Phase::kHandling);
  stream_->expires_never();
  msg_ = parser_->release();
  parser_.reset();
  Request req;
  if (!buildRequest(msg_, remote_, req)) return reject(400);
  auto [ctx, cancel] = WithCancel(server_.ServerContext());
  {
    std::lock_guard lk(mu_);
    cancel_request_ = std::make_shared<CancelFunc>(std::move(cancel));
    long_lived_ = false;
  }
  client_gone_ = false;
  if (!websocket::is_upgrade(msg_) && buffer_.size() == 0) startWatch();
  Handler handler = server_.router().Match(req);
  server_.pool().Post([self = shared_from_this(), req = std::move(req),
                       handler = std::move(handler), ctx = ctx]() mutable {
    self->runHandler(std::move(req), std::move(handler), std::move(ctx));
  });
}

void Connection::runHandler(Request req, Handler handler, Context ctx) {
  bool keep_alive = false;
  {
    ServerResponseWriter w(*this, req, msg_, std::move(ctx));
    try {
      handler(req, w);
      if (body_over_cap_ && !w.HeaderWritten()) {
        (void)WriteAll(body_too_large_ ? CannedResponse(body_too_large_->status, *body_too_large_)
                                       : SimpleResponse(413));
        keep_alive = false;
      } else if (body_failed_ && !w.HeaderWritten()) {
        // The client is gone or stalled: nobody waits for an answer.
        keep_alive = false;
      } else {
        // Unread body bytes would be taken for the next request.
        keep_alive = w.Finish() && (req.body_stream == nullptr || body_complete_);
      }
    } catch (...) {
      try {
        keep_alive = w.Abort();
      } catch (...) {
        keep_alive = false;
      }
    }
  }
  handler = nullptr;
  asio::post(ex_, [self = shared_from_this(), keep_alive] {
    self->safely([&] { self->afterHandler(keep_alive); });
  });
}

void Connection::afterHandler(bool keep_alive) {
  CancelRequest();
  if (ws_) return ws_->HandlerReturned();
  if (closed_) return;
  if (watching_) {
    // The watch read is cancelled first; its completion carries on.
    handler_done_ = keep_alive;
    ErrorCode ignored;
    stream_->socket().cancel(ignored);
    return;
  }
  nextRequest(keep_alive);
}

void Connection::nextRequest(bool keep_alive) {
  if (!keep_alive || client_gone_ || evicted_ || server_.Stopping()) return lingerClose();
  readRequest();
}

void Connection::startWatch() {
  // A read while the handler runs notices a client that hangs up. It bypasses the stream's
  // timer, which the handler's writes set.
  watching_ = true;
  stream_->socket().async_read_some(buffer_.prepare(4096),
                                    bind([this](ErrorCode ec, std::size_t n) {
                                      watching_ = false;
                                      if (!ec) {
                                        buffer_.commit(n);
                                      } else if (ec != asio::error::operation_aborted) {
                                        client_gone_ = true;
                                        CancelRequest();
                                      }
                                      if (handler_done_) {
                                        bool keep_alive = *handler_done_;
                                        handler_done_.reset();
                                        if (!closed_) nextRequest(keep_alive);
                                      }
                                    }));
}

void Connection::lingerClose() {
  // Half-close, then read what the client still sends for a moment, so that closing with
  // unread bytes does not reset the connection before the client has read our reply.
  if (closed_) return;
  setPhase(Phase::kClosing);
  ErrorCode ec;
  stream_->socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return closeNow();
  linger_until_ = Clock::now() + std::min<Clock::duration>(500ms, server_.opts().idle_timeout);
  buffer_.consume(buffer_.size());
  drainUntilClosed();
}

void Connection::drainUntilClosed() {
  stream_->expires_at(linger_until_);
  stream_->async_read_some(buffer_.prepare(16 * 1024), bind([this](ErrorCode ec, std::size_t) {
                             if (ec || closed_) return closeNow();
                             drainUntilClosed();
                           }));
}

void Connection::closeNow() {
  if (closed_) return;
  closed_ = true;
  setPhase(Phase::kClosing);
  if (ws_) ws_->Drop();
  if (stream_) {
    ErrorCode ignored;
    stream_->socket().close(ignored);
  }
  server_.Remove(id_);
}

void Connection::BeginShutdown() {
  asio::post(ex_, [self = shared_from_this()] {
    self->safely([&] {
      switch (self->CurrentPhase()) {
        case Phase::kHandling: {
          bool long_lived;
          {
            std::lock_guard lk(self->mu_);
            long_lived = self->long_lived_;
          }
          if (long_lived) self->CancelRequest();
          break;
        }
        case Phase::kUpgraded:
          self->CancelRequest();
          if (self->ws_) self->ws_->GoingAway();
          break;
        default:
          self->closeNow();
      }
    });
  });
}

void Connection::ForceClose() {
  CancelRequest();
  asio::post(ex_, [self = shared_from_this()] { self->closeNow(); });
}

void Connection::Evict() {
  evicted_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    if (self->Waiting()) self->closeNow();
  });
}

bool Connection::WriteAll(std::string_view bytes) {
  auto r = Await(ex_, [&](Completion done) {
    if (closed_ || !stream_) return done(asio::error::not_connected, 0);
    stream_->expires_after(server_.opts().idle_timeout);
    asio::async_write(*stream_, asio::buffer(bytes.data(), bytes.size()), std::move(done));
  });
  return !r.ec;
}

bool Connection::ServerStopping() const { return server_.Stopping(); }

Context Connection::ServerContext() const { return server_.ServerContext(); }

void Connection::CancelRequest() {
  std::shared_ptr<CancelFunc> cancel;
  {
    std::lock_guard lk(mu_);
    cancel = cancel_request_;
  }
  if (cancel) (*cancel)();
}

void Connection::SetLongLived() {
  {
    std::lock_guard lk(mu_);
    long_lived_ = true;
  }
  if (server_.Stopping()) CancelRequest();
}

Result<std::shared_ptr<WebSocket>> Connection::Upgrade(const RequestMessage& msg,
                                                       const Headers& headers) {
  SetLongLived();
  std::shared_ptr<ServerWebSocket> ws;
  auto r = Await(ex_, [&](Completion done) {
    if (closed_ || !stream_) return done(asio::error::not_connected, 0);
    std::weak_ptr<Connection> weak = shared_from_this();
    ServerWebSocket::Setup setup{.io = io_,
                                 .opts = &server_.opts(),
                                 .pool = &server_.pool(),
                                 .server_ctx = server_.ServerContext(),
                                 .on_over =
                                     [weak] {
                                       if (auto c = weak.lock()) c->closeNow();
                                     },
                                 .on_write_failed =
                                     [weak] {
                                       if (auto c = weak.lock()) c->CancelRequest();
                                     }};
    stream_->expires_never();
    ws = std::make_shared<ServerWebSocket>(std::move(setup), std::move(*stream_));
    stream_.reset();
    ws_ = ws;
    setPhase(Phase::kUpgraded);
    ws->Accept(msg, headers, std::move(done));
  });
  if (r.ec) return Fail(Error(r.ec.message(), &ErrClosed));
  if (server_.Stopping()) {
    CancelRequest();
    ws->GoingAway();
  }
  return std::shared_ptr<WebSocket>(std::move(ws));
}

}  // namespace kv::net::detail
