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

// One read's worth of a staged body, handed to its sink.
constexpr std::size_t kStageChunk = 64 * 1024;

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
                       std::string remote, std::string address, bool via_tunnel, std::uint64_t id)
    : io_(std::move(io)),
      server_(server),
      id_(id),
      ex_(socket.get_executor()),
      remote_(std::move(remote)),
      address_(std::move(address)),
      via_tunnel_(via_tunnel),
      accepted_at_(Clock::now()),
      phase_since_(accepted_at_.time_since_epoch().count()),
      stream_(std::make_unique<beast::tcp_stream>(std::move(socket))) {}

Connection::~Connection() {
  // The stream's timers complete on the strand; it goes there to be destroyed.
  if (stream_ && !io_->stopped()) asio::post(ex_, [stream = std::move(stream_)] {});
}

void Connection::BodyPace::Start(Clock::time_point now, std::size_t rate,
                                 std::chrono::milliseconds grace) {
  rate_ = static_cast<double>(std::max<std::size_t>(1, rate));
  cap_ = rate_ * std::chrono::duration<double>(grace).count();
  credit_ = cap_;
  at_ = now;
}

void Connection::BodyPace::Add(Clock::time_point now, std::size_t n) {
  credit_ -= rate_ * std::chrono::duration<double>(now - at_).count();
  credit_ = std::min(cap_, std::max(0.0, credit_) + static_cast<double>(n));
  at_ = now;
}

Clock::time_point Connection::BodyPace::Deadline() const {
  return at_ + std::chrono::duration_cast<Clock::duration>(
                   std::chrono::duration<double>(std::max(0.0, credit_) / rate_));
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
  stager_ = nullptr;
  body_parser_.reset();
  body_too_large_ = nullptr;
  body_unread_ = false;
  request_aborted_ = false;
  releaseBody();
  ++seq_;

  if (!first_ && buffer_.size() == 0) {
    // A large request should not leave its buffer behind for the connection's idle life.
    buffer_.shrink_to_fit();
    read_size_ = 4096;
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
    if (header_seen_ && stager_ != nullptr) return admit();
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
    if (header_seen_ && !reserveBody()) return reject(503);
    if (ec == http::error::need_more) return readMore();
    if (ec) return failedRead(ec);
    if (n == 0) return readMore();
  }
}

bool Connection::reserveBody() {
  std::size_t have = parser_->get().body().size();
  if (have <= body_reserved_) return true;
  if (!server_.ReserveBodyMemory(have - body_reserved_)) return false;
  body_reserved_ = have;
  return true;
}

void Connection::releaseBody() {
  if (std::size_t n = body_reserved_.exchange(0); n > 0) server_.ReleaseBodyMemory(n);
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
    stager_ = server_.router().BodyStager(msg.method_string(), *path);
  }
  // A staged body is asked for only once its route has admitted the request.
  if (stager_ != nullptr || parser_->is_done()) return true;

  // A client trickling bytes cannot hold the connection for ever.
  pace_.Start(Clock::now(), opts.min_body_rate, opts.body_grace);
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

void Connection::readMore() {
  const auto& opts = server_.opts();
  size_t cap = 64 * 1024;
  if (!header_seen_) {
    // A little beyond the cap, so that the parser sees the header go over it.
    size_t header_cap = opts.max_header_bytes + 4096;
    if (buffer_.size() >= header_cap) return reject(431);
    cap = std::min(cap, header_cap - buffer_.size());
  }
  auto until = header_seen_ ? pace_.Deadline() : deadline_;
  stream_->expires_at(std::min(until, Clock::now() + opts.idle_timeout));
  stream_->async_read_some(buffer_.prepare(nextReadSize(cap)),
                           bind([this](ErrorCode ec, std::size_t n) { onRead(ec, n); }));
}

std::size_t Connection::nextReadSize(std::size_t cap) {
  // Thousands of slow clients should not each get a large buffer for a byte at a time.
  return std::max<std::size_t>(1, std::min(read_size_, cap));
}

void Connection::onRead(ErrorCode ec, std::size_t n) {
  if (closed_) return;
  // The end of the stream, a time-out or a network error: nobody to answer.
  if (ec) return closeNow();
  if (n >= read_size_) read_size_ = std::min<std::size_t>(read_size_ * 2, 64 * 1024);
  buffer_.commit(n);
  if (header_seen_) pace_.Add(Clock::now(), n);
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
  dropStaged();
  releaseBody();
  if (!reply) {
    for (const auto& own : server_.opts().refusals) {
      if (own.status == status) reply = &own;
    }
  }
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
  if (!parser_ || !header_seen_) return body_too_large_;
  const auto& msg = parser_->get();
  auto path = targetPath(msg.target(), nullptr);
  return path ? server_.router().TooLargeReply(msg.method_string(), *path) : nullptr;
}

Context Connection::newRequestContext() {
  auto [ctx, cancel] = WithCancel(server_.ServerContext());
  {
    std::lock_guard lk(mu_);
    cancel_request_ = std::make_shared<CancelFunc>(std::move(cancel));
    long_lived_ = false;
  }
  request_ctx_ = ctx;
  client_gone_ = false;
  return ctx;
}

void Connection::dispatch() {
  if (server_.Stopping()) return closeNow();
  setPhase(Phase::kHandling);
  stream_->expires_never();
  msg_ = parser_->release();
  parser_.reset();
  Request req;
  if (!buildRequest(msg_, remote_, req)) return reject(400);
  req.via_tunnel = via_tunnel_;
  Context ctx = newRequestContext();
  if (!websocket::is_upgrade(msg_) && buffer_.size() == 0) startWatch();
  Handler handler = server_.router().Match(req);
  server_.pool().Post([self = shared_from_this(), req = std::move(req),
                       handler = std::move(handler), ctx = ctx]() mutable {
    self->runHandler(std::move(req), std::move(handler), std::move(ctx));
  });
}

void Connection::admit() {
  if (server_.Stopping()) return closeNow();
  body_too_large_ = tooLargeReply();
  // Same header; the body is read into the route's sink once the route has admitted it.
  body_parser_ = std::make_unique<http::request_parser<http::buffer_body>>(
      std::move(static_cast<http::request_parser<http::string_body>&>(*parser_)));
  parser_.reset();
  setPhase(Phase::kHandling);
  stream_->expires_never();
  msg_ = RequestMessage(body_parser_->get().base());
  body_unread_ = !body_parser_->is_done();
  Request req;
  if (!buildRequest(msg_, remote_, req)) return reject(400);
  req.via_tunnel = via_tunnel_;
  Context ctx = newRequestContext();
  Handler handler = server_.router().Match(req);
  server_.pool().Post([self = shared_from_this(), req = std::move(req),
                       handler = std::move(handler), stage = stager_, ctx = ctx]() mutable {
    self->runAdmission(std::move(req), std::move(handler), stage, std::move(ctx));
  });
}

void Connection::runAdmission(Request req, Handler handler, const Stager* stage, Context ctx) {
  std::shared_ptr<BodySink> sink;
  bool keep_alive = false;
  {
    ServerResponseWriter w(*this, req, msg_, std::move(ctx));
    try {
      sink = (*stage)(req, w);
      if (!sink || w.HeaderWritten()) {
        sink.reset();
        if (!w.HeaderWritten()) w.Reply(500, "500 internal server error\n");
        keep_alive = w.Finish();
      }
    } catch (...) {
      sink.reset();
      try {
        keep_alive = w.Abort();
      } catch (...) {
        keep_alive = false;
      }
    }
  }
  if (!sink) {
    asio::post(ex_, [self = shared_from_this(), keep_alive] {
      self->safely([&] { self->afterHandler(keep_alive); });
    });
    return;
  }
  asio::post(ex_, [self = shared_from_this(), req = std::move(req), handler = std::move(handler),
                   sink = std::move(sink)]() mutable {
    self->safely([&] { self->receiveStaged(std::move(req), std::move(handler), std::move(sink)); });
  });
}

void Connection::receiveStaged(Request req, Handler handler, std::shared_ptr<BodySink> sink) {
  if (closed_) return;
  staged_req_ = std::move(req);
  staged_handler_ = std::move(handler);
  sink_ = std::move(sink);
  std::weak_ptr<Connection> weak = shared_from_this();
  sink_->bindAbort([weak, seq = seq_] {
    if (auto c = weak.lock()) c->abortRequest(seq);
  });
  if (closed_ || !sink_) return;  // aborted already
  const auto& opts = server_.opts();
  pace_.Start(Clock::now(), opts.min_body_rate, opts.body_grace);
  setPhase(Phase::kBody);
  chunk_ = std::make_unique<char[]>(kStageChunk);
  if (!body_parser_->is_done() && msg_.version() >= 11 &&
      base::EqualFold(base::TrimSpace(msg_[http::field::expect]), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_->expires_after(opts.idle_timeout);
    asio::async_write(*stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      bind([this](ErrorCode ec, std::size_t) {
                        if (ec) return closeNow();
                        pumpStaged();
                      }));
    return;
  }
  pumpStaged();
}

void Connection::pumpStaged() {
  if (closed_ || !sink_) return;
  auto& body = body_parser_->get().body();
  while (!body_parser_->is_done() && buffer_.size() > 0) {
    body.data = chunk_.get();
    body.size = kStageChunk;
    body.more = true;
    ErrorCode ec;
    std::size_t used = body_parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    std::size_t produced = kStageChunk - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == http::error::body_limit) return reject(413, body_too_large_);
    if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
      return failedRead(ec);
    }
    if (produced > 0) {
      if (auto st = sink_->Write(std::string_view(chunk_.get(), produced)); !st) {
        if (Is(st.error(), ErrRequestTooLarge)) return reject(413, body_too_large_);
        return dispatchStaged(false);
      }
    }
    if (used == 0 && produced == 0) break;  // a chunk header or trailer needs more bytes
  }
  if (body_parser_->is_done()) return dispatchStaged(true);
  readStaged();
}

void Connection::readStaged() {
  stream_->expires_at(std::min(pace_.Deadline(), Clock::now() + server_.opts().idle_timeout));
  stream_->async_read_some(buffer_.prepare(nextReadSize(64 * 1024)),
                           bind([this](ErrorCode ec, std::size_t n) {
                             if (closed_) return;
                             // Gone, too slow, or silent for too long: the upload ends here.
                             if (ec) return closeNow();
                             if (n >= read_size_) {
                               read_size_ = std::min<std::size_t>(read_size_ * 2, 64 * 1024);
                             }
                             buffer_.commit(n);
                             pace_.Add(Clock::now(), n);
                             pumpStaged();
                           }));
}

void Connection::dispatchStaged(bool complete) {
  if (server_.Stopping()) return closeNow();
  setPhase(Phase::kHandling);
  stream_->expires_never();
  chunk_.reset();
  body_unread_ = !complete;
  Request req = std::move(staged_req_);
  staged_req_ = Request();
  req.body_sink = std::move(sink_);
  Handler handler = std::move(staged_handler_);
  staged_handler_ = nullptr;
  if (complete && buffer_.size() == 0) startWatch();
  server_.pool().Post([self = shared_from_this(), req = std::move(req),
                       handler = std::move(handler), ctx = request_ctx_]() mutable {
    self->runHandler(std::move(req), std::move(handler), std::move(ctx));
  });
}

void Connection::dropStaged() {
  // The sink's owner cleans up behind it (a staging file goes) as it is destroyed.
  sink_.reset();
  chunk_.reset();
  staged_req_ = Request();
  staged_handler_ = nullptr;
}

void Connection::abortRequest(std::uint64_t seq) {
  asio::post(ex_, [self = shared_from_this(), seq] {
    self->safely([&] {
      if (self->closed_ || seq != self->seq_) return;
      if (self->sink_) return self->closeNow();
      // The handler runs: it is told to end, and whatever it leaves unsaid is never sent.
      self->request_aborted_ = true;
      self->CancelRequest();
    });
  });
}

void Connection::runHandler(Request req, Handler handler, Context ctx) {
  bool keep_alive = false;
  {
    ServerResponseWriter w(*this, req, msg_, std::move(ctx));
    try {
      handler(req, w);
      // The body goes before the answer does: its memory, and a staged body's sink with what
      // it holds (a staging file, an upload slot).
      std::string().swap(req.body);
      releaseBody();
      req.body_sink.reset();
      if (request_aborted_ && !w.HeaderWritten()) w.Abandon();
      // Unread body bytes would be taken for the next request.
      keep_alive = w.Finish() && !body_unread_;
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
  releaseBody();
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
  dropStaged();
  releaseBody();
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
