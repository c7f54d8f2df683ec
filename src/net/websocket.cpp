#include <algorithm>

#include "net/detail/server_text.h"
#include "net/detail/server_websocket.h"

namespace kv::net::detail {

ServerWebSocket::ServerWebSocket(Setup setup, beast::tcp_stream&& stream)
    : io_(std::move(setup.io)),
      ex_(stream.get_executor()),
      opts_(*setup.opts),
      on_over_(std::move(setup.on_over)),
      on_write_failed_(std::move(setup.on_write_failed)),
      ctx_(Context::Background()),
      events_queue_(std::make_shared<SerialQueue>(*setup.pool)),
      ws_(std::make_unique<Stream>(std::move(stream), setup.opts->ws_write_timeout)),
      tick_timer_(ex_) {
  auto [ctx, cancel] = WithCancel(setup.server_ctx);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

ServerWebSocket::~ServerWebSocket() {
  // The stream's handlers run on the strand, and so does its end, so that none of them runs
  // while it is taken apart. With the I/O threads gone, nothing runs any more.
  if (io_->stopped()) return;
  asio::post(ex_, [stream = std::move(ws_)] {});
}

void ServerWebSocket::Accept(const RequestMessage& msg, const Headers& headers, Completion done) {
  ws_->auto_fragment(false);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = opts_.header_timeout;
  timeouts.idle_timeout = opts_.idle_timeout;
  timeouts.keep_alive_pings = true;
  ws_->set_option(timeouts);
  ws_->set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
    for (const auto& [name, value] : headers) {
      if (ValidHeaderName(name)) res.insert(name, HeaderValue(value));
    }
  }));
  ws_->read_message_max(opts_.max_ws_message_bytes > 0 ? opts_.max_ws_message_bytes
                                                       : opts_.max_body_bytes);
  ws_->async_accept(msg, std::move(done));
}

void ServerWebSocket::GoingAway() {
  asio::post(ex_, [self = shared_from_this()] {
    self->cancel_();
    if (self->over_ || !self->ws_->is_open() || self->close_started_) return;
    self->close_started_ = true;
    self->going_away_pending_ = true;
    self->ws_->async_close(websocket::close_code::going_away,
                           Guarded(
                               [self](ErrorCode ec) {
                                 self->going_away_pending_ = false;
                                 if (ec) self->Drop();
                                 if (self->end_after_going_away_) self->over();
                               },
                               [self] { self->lost(); }));
  });
}

void ServerWebSocket::Drop() {
  if (over_) return;
  ErrorCode ignored;
  lowest().socket().close(ignored);
  // A served socket whose events are busy has no read pending to notice.
  if (served_) over();
}

void ServerWebSocket::HandlerReturned() {
  if (served_) return;
  if (going_away_pending_) {
    end_after_going_away_ = true;
    return;
  }
  // A handler that returns without closing its WebSocket still says goodbye properly.
  if (!over_ && ws_->is_open() && !close_started_) {
    close_started_ = true;
    auto self = shared_from_this();
    ws_->async_close(websocket::close_code::normal,
                     Guarded([self](ErrorCode) { self->over(); }, [self] { self->lost(); }));
    return;
  }
  over();
}

void ServerWebSocket::lost() {
  asio::post(ex_, [self = shared_from_this()] {
    ErrorCode ignored;
    self->lowest().socket().close(ignored);
    self->over();
  });
}

void ServerWebSocket::over() {
  if (over_.exchange(true)) return;
  cancel_();
  tick_timer_.cancel();
  ErrorCode ignored;
  lowest().socket().close(ignored);
  {
    std::lock_guard lk(queue_mu_);
    dropped_ = true;
    std::string().swap(queued_);
  }
  scheduleEnd();
  if (auto on_over = std::exchange(on_over_, nullptr)) on_over();
}

void ServerWebSocket::scheduleEnd() {
  if (!served_ || end_scheduled_) return;
  end_scheduled_ = true;
  events_queue_->Post([self = shared_from_this()] {
    WebSocketEvents events = std::move(self->events_);
    self->events_ = {};
    if (events.end) events.end();
  });
}

Result<std::string> ServerWebSocket::Read() {
  std::lock_guard lk(read_mu_);
  if (served_) return Fail(Error("websocket read: the server reads this socket", &ErrClosed));
  if (over_) return Fail(Error(ErrClosed));
  beast::flat_buffer buf;
  auto r = Await(ex_, [&](Completion done) {
    if (over_ || !ws_->is_open()) return done(asio::error::not_connected, 0);
    ws_->async_read(buf, std::move(done));
  });
  if (r.ec == websocket::error::closed) return Fail(Error(ErrClosed));
  if (r.ec) return Fail(Error("websocket read: " + r.ec.message(), &ErrClosed));
  return beast::buffers_to_string(buf.data());
}

Status ServerWebSocket::write(std::string_view data, bool text) {
  std::lock_guard lk(write_mu_);
  if (over_) return Fail(Error(ErrClosed));
  auto r = Await(ex_, [&](Completion done) {
    if (over_ || !ws_->is_open() || close_started_) return done(asio::error::not_connected, 0);
    ws_->text(text);
    ws_->async_write(asio::buffer(data.data(), data.size()), std::move(done));
  });
  if (r.ec) {
    if (on_write_failed_) on_write_failed_();
    return Fail(Error("websocket write: " + r.ec.message(), &ErrClosed));
  }
  return Ok();
}

Status ServerWebSocket::WriteTexts(std::span<const std::string_view> texts) {
  std::lock_guard lk(write_mu_);
  if (over_) return Fail(Error(ErrClosed));
  if (texts.empty()) return Ok();
  // One frame per text, queued in one go: a burst costs the socket a few large writes
  // instead of one small write per text.
  auto r = Await(ex_, [&](Completion done) {
    if (over_ || !ws_->is_open() || close_started_) return done(asio::error::not_connected, 0);
    auto& out = ws_->next_layer();
    for (const auto& t : texts) out.QueueTextFrame(t);
    // Usually the socket keeps up and the writer goes on at once, without another hop.
    if (auto ec = out.Flush()) return done(ec, 0);
    if (out.Writable()) return done(ErrorCode(), 0);
    out.WhenWritable(std::move(done));
  });
  if (r.ec) {
    if (on_write_failed_) on_write_failed_();
    return Fail(Error("websocket write: " + r.ec.message(), &ErrClosed));
  }
  return Ok();
}

void ServerWebSocket::Close(int code, std::string_view reason) {
  std::lock_guard lk(write_mu_);
  if (over_) return;
  // A close frame holds at most 123 bytes of reason.
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason.substr(0, 123));
  Await(ex_, [&](Completion done) {
    if (over_ || !ws_->is_open() || close_started_) return done(ErrorCode());
    close_started_ = true;
    ws_->async_close(why, std::move(done));
  });
}

bool ServerWebSocket::QueueTexts(std::span<const std::string_view> texts) {
  if (over_) return false;
  size_t add = 0;
  for (auto t : texts) add += TextFrameSize(t.size());
  {
    std::lock_guard lk(queue_mu_);
    if (dropped_) return false;
    if (queued_.size() + add + ws_->next_layer().Backlog() <= opts_.max_ws_queued_bytes) {
      // One allocation at most: a batch of short lines would otherwise grow the queue many
      // times over while the emitting thread (and every console after this one) waits.
      queued_.reserve(queued_.size() + add);
      for (auto t : texts) AppendTextFrame(queued_, t);
      if (!drain_posted_ && !queued_.empty()) {
        drain_posted_ = true;
        asio::post(ex_, [self = shared_from_this()] { self->drainQueue(); });
      }
      return true;
    }
    dropped_ = true;
  }
  asio::post(ex_, [self = shared_from_this()] { self->Drop(); });
  return false;
}

void ServerWebSocket::drainQueue() {
  {
    // The queue gets back an emptied buffer with its room, so that a steady flow of lines
    // reuses a few buffers instead of allocating (and faulting in) fresh ones for every batch.
    std::lock_guard lk(queue_mu_);
    spare_.clear();
    queued_.swap(spare_);
    drain_posted_ = false;
  }
  if (over_ || close_started_ || !ws_->is_open()) return std::string().swap(spare_);
  auto& out = ws_->next_layer();
  out.TakeFrames(spare_);
  // A burst's buffer is not kept by a socket that goes quiet.
  if (spare_.capacity() > kMaxSpareBytes) std::string().swap(spare_);
  out.Flush();
}

void ServerWebSocket::Abort() {
  {
    std::lock_guard lk(queue_mu_);
    dropped_ = true;
  }
  asio::post(ex_, [self = shared_from_this()] { self->Drop(); });
}

void ServerWebSocket::Serve(WebSocketEvents events) {
  if (served_) return;
  auto every = events.tick ? events.tick_every : std::chrono::milliseconds(0);
  events_ = std::move(events);
  served_ = true;
  asio::post(ex_, [self = shared_from_this(), every] {
    self->tick_every_ = every;
    // Over before it was served: the end still comes, once.
    if (self->over_) return self->scheduleEnd();
    self->readNext();
    self->armTick();
  });
}

void ServerWebSocket::readNext() {
  if (over_) return;
  auto self = shared_from_this();
  ws_->async_read(read_buf_, Guarded([self](ErrorCode ec, std::size_t) { self->onMessage(ec); },
                                     [self] { self->lost(); }));
}

void ServerWebSocket::onMessage(ErrorCode ec) {
  if (ec) return over();
  std::string message = beast::buffers_to_string(read_buf_.data());
  read_buf_.consume(read_buf_.size());
  events_queue_->Post([self = shared_from_this(), message = std::move(message)]() mutable {
    if (!self->over_ && self->events_.message) self->events_.message(std::move(message));
    // One message at a time: the next is read once this one is handled.
    if (!self->over_) asio::post(self->ex_, [self] { self->readNext(); });
  });
}

void ServerWebSocket::armTick() {
  if (over_ || tick_every_.count() <= 0) return;
  tick_timer_.expires_after(tick_every_);
  tick_timer_.async_wait([self = shared_from_this()](ErrorCode ec) {
    if (ec || self->over_) return;
    if (!self->tick_queued_.exchange(true)) {
      self->events_queue_->Post([self] {
        self->tick_queued_ = false;
        if (!self->over_ && self->events_.tick) self->events_.tick();
      });
    }
    self->armTick();
  });
}

}  // namespace kv::net::detail
