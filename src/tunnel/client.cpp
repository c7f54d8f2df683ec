#include "tunnel/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <span>

#include "base/strings.h"
#include "platform/relay_ports.h"
#include "platform/sockets.h"

namespace kv::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

// Bytes of data waiting for local servers, over every relay and session of one client.
constexpr std::size_t kMaxInboundBytes = 64 * 1024 * 1024;
// Bytes one relay may have waiting for its local server.
constexpr std::size_t kMaxRelayInboundBytes = 8 * 1024 * 1024;
// Reads one relay or session makes before it lets the others run.
constexpr int kReadsPerTurn = 16;
// Queued buffers one write to a local server takes at most.
constexpr std::size_t kGatherBuffers = 32;
// Frames the writer writes before it lets the others run.
constexpr int kFramesPerTurn = 64;

std::string sysText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

std::string orQuestion(const std::string& s) {
  return base::TrimSpace(s).empty() ? std::string("?") : s;
}

bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// "24h" for whole hours, else as a duration.
std::string windowText(std::chrono::milliseconds d) {
  if (d.count() > 0 && d.count() % 3'600'000 == 0) return fmt::format("{}h", d.count() / 3'600'000);
  return FmtDuration(d);
}

}  // namespace

struct Client::Link {
  explicit Link(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  bool lost = false;  // closed on purpose; the reader's failure starts the reconnect
};

struct Client::DialOp {
  explicit DialOp(Strand& s) : resolver(s), sock(s), timer(s) {}
  tcp::resolver resolver;
  tcp::socket sock;
  asio::steady_timer timer;
  bool finished = false;
  std::string addr;
  Bytes handshake;
  DialDone done;
};

struct Client::LocalConn {
  LocalConn(Strand& s, std::uint32_t conn_id) : id(conn_id), sock(s), timer(s) {}
  std::uint32_t id;
  tcp::socket sock;
  asio::steady_timer timer;  // the dial deadline, then the write deadline
  bool connected = false;
  bool closed = false;
  std::deque<Bytes> in;
  std::size_t queued_bytes = 0;
  bool writing = false;          // waiting for room to write
  std::size_t front_offset = 0;  // bytes of the first buffer already written
  bool write_timed_out = false;
  bool timer_armed = false;
  Clock::time_point write_deadline{};
  Clock::time_point created{};
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  // The dial: 0 explicit host, 1 cached host, 2 probes, 3 fallback.
  int stage = 0;
  std::vector<std::string> probes;
  std::size_t next_probe = 0;
  std::string trying;
  bool dial_timed_out = false;
  platform::RelayPortMark relay_mark;  // tells the panel this connection is a visitor's

  void close() {
    if (closed) return;
    closed = true;
    error_code ec;
    sock.close(ec);
    relay_mark = {};
    timer.cancel();
    in.clear();
  }
};

struct Client::UdpSession {
  UdpSession(Strand& s, std::uint32_t session_id) : id(session_id), sock(s) {}
  std::uint32_t id;
  udp::socket sock;
  bool closed = false;
  std::deque<Bytes> in;
  std::size_t queued_bytes = 0;
  bool sending = false;
  Clock::time_point send_started{};
  Clock::time_point last_activity{};
};

std::shared_ptr<Client> Client::Make(LinkTarget target, ClientEnv env, ClientOptions opts) {
  auto c = std::shared_ptr<Client>(new Client(std::move(target), std::move(env), std::move(opts)));
  std::weak_ptr<Client> weak = c;
  c->cancel_hook_ = c->ctx_.OnCancel([weak] {
    if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->shutdownOnStrand(); });
  });
  return c;
}

Client::Client(LinkTarget target, ClientEnv env, ClientOptions opts)
    : target_(std::move(target)),
      env_(std::move(env)),
      opts_(std::move(opts)),
      strand_(asio::make_strand(env_.io->io)),
      control_host_(target_.control_host),
      control_token_(target_.control_token),
      rc_timer_(strand_),
      ping_timer_(strand_),
      queues_(opts_.queues),
      waiter_timer_(strand_),
      write_timer_(strand_),
      tcp_buf_(new char[kTcpChunk]),
      udp_buf_(new char[kMaxDatagram]),
      udp_sweep_(strand_) {
  auto [ctx, cancel] = WithCancel(env_.parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Client::~Client() { ctx_.RemoveOnCancel(cancel_hook_); }

std::string Client::proto() const {
  return base::ToLower(target_.protocol) == "udp" ? "UDP" : "TCP";
}

local::FarwireConnectorInfo Client::Info() const {
  local::FarwireConnectorInfo info;
  info.alive = !stopped_.load() && has_link_.load() && !ctx_.Done();
  info.tunnel_id = target_.tunnel_id;
  {
    std::lock_guard lk(info_mu_);
    info.control_host = control_host_;
  }
  info.protocol = target_.protocol;
  info.local_port = target_.local_port;
  info.local_host = target_.local_host;
  info.remote_port = target_.remote_port;
  info.extra_port_id = target_.extra_port_id;
  return info;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

Status Client::Start() {
  record(fmt::format("[{}] Connecting to the Farwire node…", proto()));
  auto prom = std::make_shared<std::promise<Status>>();
  auto fut = prom->get_future();
  auto self = shared_from_this();
  asio::post(strand_, [self, prom] {
    self->dial([self, prom](Result<LinkPtr> r) {
      if (!r) {
        prom->set_value(Fail(r.error()));
        return;
      }
      self->reader_started_.store(true);
      if (self->stopped_.load() || self->ctx_.Done()) {
        error_code ec;
        (*r)->sock.close(ec);
        self->reader_ended_ = true;
        self->signalDone();
        prom->set_value(Fail("farwire tunnel stopped"));
        return;
      }
      self->link_ = *r;
      self->has_link_.store(true);
      self->record(fmt::format("[{}] Connected; forwarding to local port {}", self->proto(),
                               self->target_.local_port));
      self->kickWriter();
      self->readMore();
      self->schedulePing(self->opts_.ping_first);
      prom->set_value(Ok());
    });
  });
  Status st = fut.get();
  if (!st) {
    record(fmt::format("[{}] Connection failed: {}", proto(), st.error().What()));
    signalDone();
  }
  return st;
}

void Client::Stop() {
  if (stopped_.exchange(true)) return;
  record(fmt::format("[{}] Tunnel stopped", proto()));
  cancel_();
  // Without a reader there is nothing to wait for.
  if (!reader_started_.load()) signalDone();
  if (env_.io->io.get_executor().running_in_this_thread()) return;
  std::unique_lock lk(done_mu_);
  done_cv_.wait_for(lk, opts_.stop_wait, [&] { return done_; });
}

void Client::DropLink() {
  auto self = shared_from_this();
  asio::post(strand_, [self] { self->forceControlLoss(nullptr); });
}

void Client::signalDone() {
  {
    std::lock_guard lk(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

void Client::shutdownOnStrand() {
  if (dial_) finishDial(dial_, Fail(ctx_.Err().error()));
  if (link_) {
    link_->lost = true;
    error_code ec;
    link_->sock.close(ec);
  }
  has_link_.store(false);
  closeAllLocals();
  closeAllUdp();
  if (udp_probe_) {
    error_code ec;
    udp_probe_->close(ec);
  }
  rc_timer_.cancel();
  ping_timer_.cancel();
  waiter_timer_.cancel();
  write_timer_.cancel();
  udp_sweep_.cancel();
  failWaiters(Error(stopped_.load() ? "farwire tunnel stopped" : "context canceled"));
  // A reader that waits for nothing of its own would not notice.
  if (reader_started_.load() && !read_pending_ && phase_ == Phase::kNone) readerEnd(false);
}

void Client::readerEnd(bool gave_up) {
  if (reader_ended_) return;
  reader_ended_ = true;
  closeAllUdp();
  closeAllLocals();
  cancel_();
  if (link_) {
    error_code ec;
    link_->sock.close(ec);
    link_.reset();
  }
  has_link_.store(false);
  rc_timer_.cancel();
  ping_timer_.cancel();
  waiter_timer_.cancel();
  write_timer_.cancel();
  udp_sweep_.cancel();
  failWaiters(Error(stopped_.load() ? "farwire tunnel stopped" : "context canceled"));
  queues_.Reset();
  signalDone();
  if (gave_up && !stopped_.load() && gave_up_) gave_up_();
}

// ---------------------------------------------------------------------------------------------
// Control link

void Client::dial(DialDone done) {
  auto op = std::make_shared<DialOp>(strand_);
  op->done = std::move(done);
  std::string host, token;
  {
    std::lock_guard lk(info_mu_);
    host = control_host_;
    token = control_token_;
  }
  op->addr = ControlAddr(host);
  op->handshake = EncodeHandshake({.control_token = token,
                                   .extra_port_id = target_.extra_port_id,
                                   .protocol = target_.protocol,
                                   .remote_port = target_.remote_port,
                                   .tunnel_id = target_.tunnel_id});
  dial_ = op;
  if (ctx_.Done()) {
    finishDial(op, Fail(ctx_.Err().error()));
    return;
  }
  auto hp = SplitHostPort(op->addr);
  if (!hp) {
    finishDial(op, Fail("dial tcp " + op->addr + ": missing port in address"));
    return;
  }
  auto self = shared_from_this();
  op->timer.expires_after(opts_.dial_timeout);
  op->timer.async_wait([self, op](const error_code& ec) {
    if (ec || op->finished) return;
    self->finishDial(op,
                     Fail(Error("dial tcp " + op->addr + ": i/o timeout", &platform::ErrTimeout)));
  });
  op->resolver.async_resolve(
      hp->host, hp->port, [self, op](const error_code& ec, tcp::resolver::results_type results) {
        if (op->finished) return;
        if (ec) {
          self->finishDial(op, Fail("dial tcp " + op->addr + ": " + sysText(ec)));
          return;
        }
        asio::async_connect(
            op->sock, results, [self, op](const error_code& ec, const tcp::endpoint&) {
              if (op->finished) return;
              if (ec) {
                self->finishDial(op, Fail("dial tcp " + op->addr + ": " + sysText(ec)));
                return;
              }
              error_code ignored;
              op->sock.set_option(tcp::no_delay(true), ignored);
              op->sock.set_option(asio::socket_base::keep_alive(true), ignored);
              op->sock.set_option(asio::socket_base::send_buffer_size(self->opts_.send_buffer),
                                  ignored);
              op->sock.set_option(
                  asio::socket_base::receive_buffer_size(self->opts_.receive_buffer), ignored);
              op->timer.expires_after(self->opts_.write_timeout);
              op->timer.async_wait([self, op](const error_code& ec) {
                if (ec || op->finished) return;
                self->finishDial(
                    op, Fail(Error("write handshake: i/o timeout", &platform::ErrTimeout)));
              });
              asio::async_write(op->sock, asio::buffer(op->handshake),
                                [self, op](const error_code& ec, std::size_t) {
                                  if (op->finished) return;
                                  if (ec) {
                                    self->finishDial(op, Fail("write handshake: " + sysText(ec)));
                                    return;
                                  }
                                  error_code ignored;
                                  op->sock.non_blocking(true, ignored);
                                  self->finishDial(op, std::make_shared<Link>(std::move(op->sock)));
                                });
            });
      });
}

void Client::finishDial(const std::shared_ptr<DialOp>& op, Result<LinkPtr> r) {
  if (op->finished) return;
  op->finished = true;
  op->timer.cancel();
  op->resolver.cancel();
  if (!r) {
    error_code ec;
    op->sock.close(ec);
  }
  if (dial_ == op) dial_.reset();
  auto done = std::move(op->done);
  done(std::move(r));
}

void Client::readMore() {
  if (read_pending_ || paused_ > 0 || !link_ || reader_ended_) return;
  read_pending_ = true;
  std::size_t size = reader_.ReadSize();  // may grow the buffer: before ReadPtr
  char* ptr = reader_.ReadPtr();
  auto self = shared_from_this();
  link_->sock.async_read_some(
      asio::buffer(ptr, size),
      [self, link = link_](const error_code& ec, std::size_t n) { self->onRead(link, ec, n); });
}

void Client::onRead(const LinkPtr& link, const error_code& ec, std::size_t n) {
  read_pending_ = false;
  if (link != link_) {
    // A read of a link that the reconnect or the end of the reader already replaced.
    if (!link_ && reader_started_.load() && phase_ == Phase::kNone && !reader_ended_ &&
        (stopped_.load() || ctx_.Done())) {
      readerEnd(false);
    }
    return;
  }
  if (ec) {
    readFailed(Error(ec == asio::error::eof ? std::string("EOF") : "read: " + sysText(ec)));
    return;
  }
  reader_.Commit(n);
  processFrames();
  readMore();
}

void Client::processFrames() {
  while (paused_ == 0 && !reader_ended_ && link_) {
    auto next = reader_.Next();
    if (!next) {
      readFailed(next.error());
      return;
    }
    if (!*next) return;
    dispatch(std::move(**next));
  }
}

void Client::resumeReader() {
  if (paused_ > 0) paused_--;
  if (paused_ > 0 || reader_ended_) return;
  if (stopped_.load() || ctx_.Done()) {
    if (!read_pending_ && phase_ == Phase::kNone) readerEnd(false);
    return;
  }
  processFrames();
  readMore();
}

void Client::dispatch(Frame f) {
  switch (f.type) {
    case kMsgOpen:
      beginLocal(f.id);
      break;
    case kMsgData:
      writeLocal(f.id, std::move(f.payload));
      break;
    case kMsgClose:
      closeLocalIfCurrent(f.id, nullptr, "remote_player_closed", "remote");
      break;
    case kMsgPing:
      writeFrame(kMsgPing, 0, std::move(f.payload));
      break;
    case kMsgUDP:
      writeUDP(f.id, std::move(f.payload));
      break;
    default:
      break;  // a type this agent does not know
  }
}

void Client::readFailed(const Error&) {
  if (stopped_.load() || ctx_.Done()) {
    readerEnd(false);
    return;
  }
  if (link_) {
    error_code ec;
    link_->sock.close(ec);
  }
  reconnect();
}

void Client::forceControlLoss(const Link* expected) {
  if (!link_ || (expected && expected != link_.get())) return;
  link_->lost = true;
  has_link_.store(false);
  error_code ec;
  link_->sock.close(ec);
}

void Client::reconnect() {
  {
    std::lock_guard lk(info_mu_);
    rc_old_host_ = control_host_;
  }
  debugf(fmt::format("{}: control link dropped (host {}) — reconnecting", target_.key,
                     orQuestion(rc_old_host_)));
  epoch_++;
  queues_.Reset();
  writing_ = false;
  out_pending_ = false;
  out_.payload = Bytes();
  link_.reset();
  has_link_.store(false);
  reader_ = FrameReader();
  closeAllLocals();
  closeAllUdp();
  serviceWaiters();
  rc_start_ = Clock::now();
  rc_failures_ = 0;
  reconnectStep();
}

void Client::reconnectStep() {
  if (stopped_.load() || ctx_.Done()) {
    readerEnd(false);
    return;
  }
  if (Clock::now() - rc_start_ >= opts_.reconnect_window) {
    debugf(fmt::format("{}: reconnect window of {} exhausted — stopping", target_.key,
                       windowText(opts_.reconnect_window)));
    readerEnd(true);
    return;
  }
  auto wait = opts_.backoff_base * (std::int64_t{1} << std::min(rc_failures_, 20));
  if (wait > opts_.backoff_max) wait = opts_.backoff_max;
  phase_ = Phase::kBackoff;
  rc_timer_.expires_after(wait);
  auto self = shared_from_this();
  rc_timer_.async_wait([self](const error_code& ec) {
    self->phase_ = Phase::kNone;
    if (ec || self->stopped_.load() || self->ctx_.Done()) {
      self->readerEnd(false);
      return;
    }
    self->afterBackoff();
  });
}

void Client::afterBackoff() {
  if (!target_.refresh) {
    afterRefresh(std::nullopt);
    return;
  }
  phase_ = Phase::kRefresh;
  auto self = shared_from_this();
  bool started = env_.run_blocking && env_.run_blocking([self] {
    std::optional<local::FarwireRefreshResult> r;
    try {
      r = self->target_.refresh(self->ctx_);
    } catch (...) {
      r.reset();  // a refresh that cannot tell: go ahead with what we have
    }
    asio::post(self->strand_, [self, r = std::move(r)] {
      self->phase_ = Phase::kNone;
      self->afterRefresh(r);
    });
  });
  if (!started) {
    phase_ = Phase::kNone;
    readerEnd(false);
  }
}

void Client::afterRefresh(std::optional<local::FarwireRefreshResult> r) {
  if (stopped_.load() || ctx_.Done()) {
    readerEnd(false);
    return;
  }
  if (r && r->stop) {
    std::string reason(base::TrimSpace(r->stop_reason));
    if (reason.empty()) reason = "inactive";
    debugf(fmt::format("{}: tunnel is no longer active ({}) — stopping reconnect attempts",
                       target_.key, reason));
    readerEnd(true);
    return;
  }
  if (r && r->ok) {
    std::lock_guard lk(info_mu_);
    std::string token(base::TrimSpace(r->token));
    if (!token.empty()) control_token_ = token;
    std::string host(base::TrimSpace(r->host));
    if (!host.empty() && host != control_host_) control_host_ = host;
  }
  phase_ = Phase::kDial;
  auto self = shared_from_this();
  dial([self](Result<LinkPtr> r) {
    self->phase_ = Phase::kNone;
    if (self->stopped_.load() || self->ctx_.Done()) {
      if (r) {
        error_code ec;
        (*r)->sock.close(ec);
      }
      self->readerEnd(false);
      return;
    }
    if (!r) {
      self->rc_failures_++;  // a failed attempt writes no line
      self->reconnectStep();
      return;
    }
    self->link_ = *r;
    self->has_link_.store(true);
    std::string host;
    {
      std::lock_guard lk(self->info_mu_);
      host = self->control_host_;
    }
    if (host == self->rc_old_host_) {
      self->debugf(fmt::format("{}: reconnected to {}", self->target_.key, orQuestion(host)));
    } else {
      self->debugf(fmt::format("{}: reconnected — adopted new node host {} (was {})",
                               self->target_.key, orQuestion(host),
                               orQuestion(self->rc_old_host_)));
    }
    self->readMore();
    self->kickWriter();
  });
}

// ---------------------------------------------------------------------------------------------
// Outbound

void Client::writeFrame(std::uint8_t type, std::uint32_t id, Bytes payload) {
  OutFrame f{.type = type,
             .id = id,
             .payload = std::move(payload),
             .queued_at = Clock::now(),
             .epoch = epoch_};
  if (type == kMsgPing) {
    queues_.PushPriority(std::move(f));
  } else if (type == kMsgUDP) {
    queues_.PushUDP(std::move(f));
  } else {
    Status st;
    (void)writeReliable(type, id, std::move(f.payload), &st, [](Status) {});
    return;
  }
  kickWriter();
}

bool Client::writeReliable(std::uint8_t type, std::uint32_t id, Bytes payload, Status* st,
                           std::function<void(Status)> later) {
  if (stopped_.load()) {
    *st = Fail("farwire tunnel stopped");
    return true;
  }
  if (ctx_.Done()) {
    *st = Fail(ctx_.Err().error());
    return true;
  }
  auto now = Clock::now();
  OutFrame f{
      .type = type, .id = id, .payload = std::move(payload), .queued_at = now, .epoch = epoch_};
  auto fit = queues_.CanPushReliable(type, id, f.payload.size());
  if (fit == OutboundQueues::Fit::kYes) {
    queues_.PushReliable(std::move(f));
    kickWriter();
    *st = Ok();
    return true;
  }
  std::optional<Clock::time_point> slow;
  if (fit == OutboundQueues::Fit::kByteBound) slow = now;
  waiters_.push_back(Waiter{std::move(f), now, slow, std::move(later)});
  armWaiterTimer();
  return false;
}

void Client::serviceWaiters() {
  if (waiters_.empty()) return;
  auto now = Clock::now();
  std::vector<std::pair<std::function<void(Status)>, Status>> settled;
  bool pushed = false;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    auto fit = queues_.CanPushReliable(it->frame.type, it->frame.id, it->frame.payload.size());
    if (fit == OutboundQueues::Fit::kYes) {
      queues_.PushReliable(std::move(it->frame));
      settled.emplace_back(std::move(it->later), Ok());
      it = waiters_.erase(it);
      pushed = true;
      continue;
    }
    if (fit == OutboundQueues::Fit::kByteBound) {
      if (!it->slow_since) it->slow_since = now;
      if (now - *it->slow_since >= opts_.slow_consumer_limit) {
        settled.emplace_back(
            std::move(it->later),
            Fail(fmt::format("slow_consumer: conn {} has more than {} MiB pending", it->frame.id,
                             queues_.limits().pending_per_conn / (1024 * 1024))));
        it = waiters_.erase(it);
        continue;
      }
    } else {
      it->slow_since.reset();
    }
    if (now - it->started >= opts_.queue_full_limit) {
      debugf(fmt::format("{}: send_queue_full for {}; forcing control reconnect", target_.key,
                         FmtDuration(opts_.queue_full_limit)));
      forceControlLoss(nullptr);
      settled.emplace_back(std::move(it->later), Fail("send_queue_full"));
      it = waiters_.erase(it);
      continue;
    }
    ++it;
  }
  armWaiterTimer();
  if (pushed) kickWriter();
  for (auto& [fn, st] : settled) {
    if (!st) {
      fn(std::move(st));  // a refused producer ends its relay now, before any reconnect
      continue;
    }
    // Admitted producers go on in turns of their own: no recursion through the writer.
    asio::post(strand_, [fn = std::move(fn)]() mutable { fn(Ok()); });
  }
}

void Client::armWaiterTimer() {
  if (waiters_.empty()) {
    if (waiter_timer_armed_) waiter_timer_.cancel();
    return;
  }
  auto earliest = Clock::time_point::max();
  for (const auto& w : waiters_) {
    earliest = std::min(earliest, w.started + opts_.queue_full_limit);
    if (w.slow_since) earliest = std::min(earliest, *w.slow_since + opts_.slow_consumer_limit);
  }
  if (waiter_timer_armed_ && waiter_timer_.expiry() == earliest) return;
  waiter_timer_armed_ = true;
  waiter_timer_.expires_at(earliest);
  auto self = shared_from_this();
  waiter_timer_.async_wait([self](const error_code& ec) {
    if (ec) return;  // re-armed or cancelled
    self->waiter_timer_armed_ = false;
    self->serviceWaiters();
  });
}

void Client::failWaiters(const Error& err) {
  auto waiting = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiting) w.later(Fail(err));
}

void Client::kickWriter() {
  if (writing_ || !link_ || link_->lost) return;
  auto now = Clock::now();
  bool made_room = false;
  int turn = 0;
  for (; turn < kFramesPerTurn; ++turn) {
    if (!out_pending_) {
      bool took = false;
      auto f = queues_.Pop(now, &took);
      made_room = made_room || took;
      if (!f) break;
      if (stopped_.load() || f->epoch != epoch_) continue;  // queued for an earlier link
      out_ = std::move(*f);
      out_offset_ = 0;
      out_pending_ = true;
      PutFrameHeader(out_header_, out_.type, out_.id, out_.payload.size());
    }
    // One gather write of header and payload; a frame the socket takes only in part goes on
    // when there is room again.
    asio::const_buffer head = asio::buffer(out_header_, kFrameHeaderSize);
    asio::const_buffer body = asio::buffer(out_.payload);
    if (out_offset_ < kFrameHeaderSize) {
      head += out_offset_;
    } else {
      head = asio::const_buffer();
      body += out_offset_ - kFrameHeaderSize;
    }
    std::array<asio::const_buffer, 2> bufs{head, body};
    error_code ec;
    std::size_t n = link_->sock.write_some(bufs, ec);
    if (ec && !wouldBlock(ec)) {
      writeFailed(link_, ec);
      return;
    }
    out_offset_ += n;
    if (out_offset_ == kFrameHeaderSize + out_.payload.size()) {
      out_pending_ = false;
      out_.payload = Bytes();
      continue;
    }
    writing_ = true;
    write_deadline_ = now + opts_.write_timeout;
    write_timed_out_ = false;
    armWriteWatchdog();
    auto self = shared_from_this();
    link_->sock.async_wait(tcp::socket::wait_write, [self, link = link_](const error_code& ec) {
      if (link != self->link_) return;  // the reconnect started afresh
      self->writing_ = false;
      if (ec) {
        self->writeFailed(link, ec);
        return;
      }
      self->kickWriter();
    });
    break;
  }
  if (turn == kFramesPerTurn) {
    // Let the reader and the relays have a turn before the next frames.
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->kickWriter(); });
  }
  if (made_room) serviceWaiters();
}

void Client::writeFailed(const LinkPtr& link, const error_code& ec) {
  bool timed_out = write_timed_out_;
  write_timed_out_ = false;
  out_pending_ = false;
  out_.payload = Bytes();
  if (link != link_ || stopped_.load()) return;
  if (link->lost && !timed_out) return;  // closed on purpose; the reader reconnects
  std::string why = timed_out ? "write: i/o timeout" : "write: " + sysText(ec);
  debugf(fmt::format("{}: writer_timeout/control_link_lost: {}", target_.key, why));
  forceControlLoss(link.get());
}

void Client::armWriteWatchdog() {
  if (write_timer_armed_) return;
  write_timer_armed_ = true;
  write_timer_.expires_at(write_deadline_);
  auto self = shared_from_this();
  write_timer_.async_wait([self](const error_code& ec) {
    self->write_timer_armed_ = false;
    if (ec || !self->writing_) return;
    if (Clock::now() >= self->write_deadline_) {
      self->write_timed_out_ = true;
      self->forceControlLoss(self->link_.get());
      return;
    }
    self->armWriteWatchdog();
  });
}

void Client::schedulePing(std::chrono::milliseconds after) {
  ping_timer_.expires_after(after);
  auto self = shared_from_this();
  ping_timer_.async_wait([self](const error_code& ec) {
    if (ec || self->ctx_.Done() || self->reader_ended_) return;
    self->writeFrame(kMsgPing, 0, Bytes());
    self->schedulePing(self->opts_.ping_every);
  });
}

// ---------------------------------------------------------------------------------------------
// TCP relays

std::string Client::explicitHost() const {
  if (!target_.local_host.empty()) return target_.local_host;
  return env_.host_state ? env_.host_state->ForcedHost() : std::string();
}

void Client::sendClose(std::uint32_t id, bool from_reader) {
  Status st;
  if (from_reader) {
    auto self = shared_from_this();
    // The reader waits for room rather than let a hostile node pile up close frames.
    if (!writeReliable(kMsgClose, id, Bytes(), &st, [self](Status) { self->resumeReader(); })) {
      pauseReader();
    }
    return;
  }
  (void)writeReliable(kMsgClose, id, Bytes(), &st, [](Status) {});
}

void Client::beginLocal(std::uint32_t id) {
  if (stopped_.load()) {
    sendClose(id, true);
    return;
  }
  if (auto it = locals_.find(id); it != locals_.end()) {
    auto old = it->second;
    locals_.erase(it);
    old->close();
  }
  if (locals_.size() >= opts_.max_relays) {
    if (!relay_limit_noted_) {
      relay_limit_noted_ = true;
      debugf(fmt::format("{}: {} connections relayed at once; refusing more", target_.key,
                         opts_.max_relays));
    }
    sendClose(id, true);
    return;
  }
  auto rec = std::make_shared<LocalConn>(strand_, id);
  rec->created = Clock::now();
  locals_[id] = rec;
  rec->stage = 0;
  dialLocalStep(rec);
}

void Client::dialLocalStep(const std::shared_ptr<LocalConn>& rec) {
  if (rec->closed) return;
  std::string host;
  std::chrono::milliseconds timeout = opts_.local_dial_timeout;
  for (;;) {
    if (rec->stage == 0) {
      host = explicitHost();
      if (!host.empty()) break;
      rec->stage = 1;
    }
    if (rec->stage == 1) {
      host = env_.host_state ? env_.host_state->CachedHost() : std::string();
      if (!host.empty()) break;
      rec->stage = 2;
      rec->probes = env_.candidates ? env_.candidates() : std::vector<std::string>{};
      rec->next_probe = 0;
    }
    if (rec->stage == 2) {
      if (rec->next_probe < rec->probes.size()) {
        host = rec->probes[rec->next_probe++];
        timeout = opts_.probe_timeout;
        break;
      }
      rec->stage = 3;
    }
    host = "127.0.0.1";
    break;
  }
  rec->trying = host;
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    localDialFailed(
        rec, Error("dial tcp " + JoinHostPort(host, target_.local_port) + ": not an IP address"));
    return;
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(target_.local_port));
  if (rec->sock.is_open()) rec->sock.close(ec);
  rec->sock.open(ep.protocol(), ec);
  if (ec) {
    localDialFailed(
        rec, Error("dial tcp " + JoinHostPort(host, target_.local_port) + ": " + sysText(ec)));
    return;
  }
  rec->relay_mark = platform::MarkTunnelRelay(rec->sock.native_handle());
  rec->dial_timed_out = false;
  rec->timer.expires_after(timeout);
  rec->timer.async_wait([rec](const error_code& ec) {
    if (ec || rec->closed || rec->connected) return;
    rec->dial_timed_out = true;
    error_code ignored;
    rec->sock.close(ignored);
  });
  auto self = shared_from_this();
  rec->sock.async_connect(ep, [self, rec, host](const error_code& ec) {
    if (rec->closed) return;
    rec->timer.cancel();
    if (!ec) {
      self->localDialed(rec, host);
      return;
    }
    std::string text = "dial tcp " + JoinHostPort(host, self->target_.local_port) + ": ";
    Error err = rec->dial_timed_out ? Error(text + "i/o timeout", &platform::ErrTimeout)
                                    : Error(text + sysText(ec));
    if (self->stopped_.load() || self->ctx_.Done()) return;
    switch (rec->stage) {
      case 1:
        if (self->env_.host_state) self->env_.host_state->Invalidate(host);
        rec->stage = 2;
        rec->probes = self->env_.candidates ? self->env_.candidates() : std::vector<std::string>{};
        rec->next_probe = 0;
        self->dialLocalStep(rec);
        return;
      case 2:
        self->dialLocalStep(rec);
        return;
      default:
        self->localDialFailed(rec, err);
    }
  });
}

void Client::localDialed(const std::shared_ptr<LocalConn>& rec, const std::string& host) {
  if (env_.host_state) env_.host_state->ClearLocalRefusals();
  if (rec->stage == 2) noteDiscoveredHost(host);
  error_code ignored;
  rec->sock.set_option(tcp::no_delay(true), ignored);
  rec->sock.set_option(asio::socket_base::keep_alive(true), ignored);
  rec->sock.non_blocking(true, ignored);
  auto it = locals_.find(rec->id);
  if (stopped_.load() || it == locals_.end() || it->second != rec) {
    rec->close();
    return;
  }
  rec->connected = true;
  localWriteNext(rec);
  localReadReady(rec);
}

void Client::localDialFailed(const std::shared_ptr<LocalConn>& rec, const Error& err) {
  if (!closeLocalIfCurrent(rec->id, rec.get(), "local dial failed: " + IOReason(err), "local")) {
    return;
  }
  sendClose(rec->id, false);
  if (env_.host_state && env_.host_state->NoteLocalRefusal()) emitLocalServiceDown();
}

void Client::writeLocal(std::uint32_t id, Bytes payload) {
  auto it = locals_.find(id);
  if (it == locals_.end()) {
    sendClose(id, true);
    return;
  }
  auto rec = it->second;
  if (rec->in.size() >= opts_.inbound_buffers ||
      rec->queued_bytes + payload.size() > kMaxRelayInboundBytes ||
      inbound_bytes_ + payload.size() > kMaxInboundBytes) {
    if (closeLocalIfCurrent(id, rec.get(), "inbound queue full (local server too slow)",
                            "farwire")) {
      sendClose(id, true);
    }
    return;
  }
  rec->queued_bytes += payload.size();
  inbound_bytes_ += payload.size();
  rec->in.push_back(std::move(payload));
  if (rec->connected) localWriteNext(rec);
}

void Client::localWriteNext(const std::shared_ptr<LocalConn>& rec) {
  if (rec->closed || rec->writing || !rec->connected) return;
  for (int turn = 0; turn < kReadsPerTurn && !rec->in.empty(); ++turn) {
    // Whatever is queued goes out in one gather write, each buffer whole in the end.
    std::array<asio::const_buffer, kGatherBuffers> bufs;
    std::size_t count = std::min<std::size_t>(rec->in.size(), kGatherBuffers);
    for (std::size_t i = 0; i < count; ++i) bufs[i] = asio::buffer(rec->in[i]);
    bufs[0] += rec->front_offset;
    error_code ec;
    std::size_t n =
        rec->sock.write_some(std::span<const asio::const_buffer>(bufs.data(), count), ec);
    if (wouldBlock(ec)) {
      rec->writing = true;
      rec->write_deadline = Clock::now() + opts_.local_write_timeout;
      rec->write_timed_out = false;
      armLocalWatchdog(rec);
      auto self = shared_from_this();
      rec->sock.async_wait(tcp::socket::wait_write, [self, rec](const error_code& ec) {
        rec->writing = false;
        if (rec->closed) return;
        if (ec) {
          self->localWriteFailed(rec, ec);
          return;
        }
        self->localWriteNext(rec);
      });
      return;
    }
    if (ec) {
      localWriteFailed(rec, ec);
      return;
    }
    rec->bytes_in += static_cast<std::int64_t>(n);
    n += rec->front_offset;
    while (!rec->in.empty() && n >= rec->in.front().size()) {
      std::size_t size = rec->in.front().size();
      n -= size;
      rec->in.pop_front();
      rec->queued_bytes -= size;
      inbound_bytes_ -= size;
    }
    rec->front_offset = n;
  }
  if (!rec->in.empty()) {
    auto self = shared_from_this();
    asio::post(strand_, [self, rec] { self->localWriteNext(rec); });
  }
}

void Client::localWriteFailed(const std::shared_ptr<LocalConn>& rec, const error_code& ec) {
  Error err = rec->write_timed_out ? Error("write: i/o timeout", &platform::ErrTimeout)
                                   : Error("write: " + sysText(ec));
  if (closeLocalIfCurrent(rec->id, rec.get(), IOReason(err) + " (local write)", "local")) {
    sendClose(rec->id, false);
  }
}

void Client::armLocalWatchdog(const std::shared_ptr<LocalConn>& rec) {
  if (rec->timer_armed) return;
  rec->timer_armed = true;
  rec->timer.expires_at(rec->write_deadline);
  rec->timer.async_wait([self = shared_from_this(), rec](const error_code& ec) {
    rec->timer_armed = false;
    if (ec || rec->closed || !rec->writing) return;
    if (Clock::now() >= rec->write_deadline) {
      rec->write_timed_out = true;
      error_code ignored;
      rec->sock.cancel(ignored);
      return;
    }
    self->armLocalWatchdog(rec);
  });
}

void Client::localReadWait(const std::shared_ptr<LocalConn>& rec) {
  auto self = shared_from_this();
  rec->sock.async_wait(tcp::socket::wait_read, [self, rec](const error_code& ec) {
    if (rec->closed) return;
    if (ec) {
      if (self->closeLocalIfCurrent(rec->id, rec.get(),
                                    IOReason(Error("read: " + sysText(ec))) + " (local read)",
                                    "local")) {
        self->sendClose(rec->id, false);
      }
      return;
    }
    self->localReadReady(rec);
  });
}

void Client::localReadReady(const std::shared_ptr<LocalConn>& rec) {
  auto self = shared_from_this();
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    if (rec->closed) return;
    error_code ec;
    std::size_t n = rec->sock.read_some(asio::buffer(tcp_buf_.get(), kTcpChunk), ec);
    if (n > 0) {
      rec->bytes_out += static_cast<std::int64_t>(n);
      Status st;
      auto resume = [self, rec](Status st) {
        if (rec->closed) return;
        if (!st) {
          if (self->closeLocalIfCurrent(rec->id, rec.get(),
                                        "send to node failed: " + IOReason(st.error()), "link")) {
            self->sendClose(rec->id, false);
          }
          return;
        }
        self->localReadReady(rec);
      };
      if (!writeReliable(kMsgData, rec->id, Bytes(tcp_buf_.get(), n), &st, resume)) return;
      if (!st) {
        resume(std::move(st));
        return;
      }
      if (!ec) continue;
    }
    if (wouldBlock(ec)) {
      localReadWait(rec);
      return;
    }
    if (ec) {
      std::string reason = ec == asio::error::eof
                               ? std::string("EOF (local server closed)")
                               : IOReason(Error("read: " + sysText(ec))) + " (local read)";
      if (closeLocalIfCurrent(rec->id, rec.get(), reason, "local")) sendClose(rec->id, false);
      return;
    }
  }
  // More may be waiting: come back after the others had their turn.
  asio::post(strand_, [self, rec] { self->localReadReady(rec); });
}

bool Client::closeLocalIfCurrent(std::uint32_t id, const LocalConn* rec, const std::string& reason,
                                 const std::string& side) {
  auto it = locals_.find(id);
  if (it == locals_.end() || (rec && it->second.get() != rec)) return false;
  auto r = it->second;
  locals_.erase(it);
  inbound_bytes_ -= r->queued_bytes;
  r->queued_bytes = 0;
  r->close();
  if (locals_.size() < opts_.max_relays) relay_limit_noted_ = false;
  debugf(fmt::format("#{} closed [{}] {} | in {} / out {} / {}", id,
                     base::TrimSpace(side).empty() ? std::string("?") : side,
                     base::TrimSpace(reason).empty() ? std::string("closed") : reason,
                     FmtBytes(r->bytes_in), FmtBytes(r->bytes_out),
                     FmtDuration(Clock::now() - r->created)));
  return true;
}

void Client::closeAllLocals() {
  auto all = std::move(locals_);
  locals_.clear();
  relay_limit_noted_ = false;
  for (auto& [id, r] : all) {
    inbound_bytes_ -= r->queued_bytes;
    r->queued_bytes = 0;
    r->close();
  }
}

void Client::emitLocalServiceDown() {
  std::string port = std::to_string(target_.local_port);
  std::vector<std::string> tried;
  if (std::string h = explicitHost(); !h.empty()) {
    tried.push_back(JoinHostPort(h, target_.local_port));
  } else {
    for (const auto& c : env_.candidates ? env_.candidates() : std::vector<std::string>{}) {
      tried.push_back(JoinHostPort(c, target_.local_port));
    }
  }
  std::string list = base::Join(tried, ", ");
  std::string rule;
  for (int i = 0; i < 55; ++i) rule += "\u2500";
  std::vector<std::string> lines{
      "\u2500\u2500 local service unreachable "
      "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
      "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500",
      "Nothing is answering on port " + port + " on this machine.",
      "The tunnel is connected and traffic is arriving, but every connection is refused.",
      "  tried: " + list + " \u2014 all refused",
      "  check: netstat -ano | findstr :" + port + "  (look at the address on the left)",
      "  If it shows another address, set it as the tunnel's local host.",
      rule,
  };
  record(
      fmt::format("{}: local service unreachable on port {} (tried {})", target_.key, port, list));
  if (auto emit = env_.host_state ? env_.host_state->GetEmitter() : Emitter()) {
    for (const auto& l : lines) emit(l);
  }
}

void Client::noteDiscoveredHost(const std::string& host) {
  if (!env_.host_state || !env_.host_state->StoreDiscovered(host)) return;
  std::string text =
      "local service not on localhost; using " + JoinHostPort(host, target_.local_port);
  record(target_.key + ": " + text);
  if (auto emit = env_.host_state->GetEmitter()) emit(text);
}

// ---------------------------------------------------------------------------------------------
// UDP sessions

void Client::writeUDP(std::uint32_t id, Bytes payload) {
  if (stopped_.load() || payload.size() > kMaxDatagram) return;
  if (auto it = udp_.find(id); it != udp_.end()) {
    auto s = it->second;
    while (!s->in.empty() && (s->in.size() >= opts_.inbound_buffers ||
                              inbound_bytes_ + payload.size() > kMaxInboundBytes)) {
      // The oldest datagram gives way, unless it is on its way out right now.
      if (s->sending && s->in.size() == 1) break;
      auto victim = s->sending ? std::next(s->in.begin()) : s->in.begin();
      s->queued_bytes -= victim->size();
      inbound_bytes_ -= victim->size();
      s->in.erase(victim);
    }
    if (s->in.size() >= opts_.inbound_buffers ||
        inbound_bytes_ + payload.size() > kMaxInboundBytes) {
      return;
    }
    s->queued_bytes += payload.size();
    inbound_bytes_ += payload.size();
    s->in.push_back(std::move(payload));
    udpSendNext(s);
    return;
  }
  if (udp_.size() >= opts_.max_udp_sessions) return;
  if (std::string h = explicitHost(); !h.empty()) {
    createUdpSession(id, h, std::move(payload));
    return;
  }
  if (std::string h = env_.host_state ? env_.host_state->CachedHost() : std::string(); !h.empty()) {
    createUdpSession(id, h, std::move(payload));
    return;
  }
  // Probing waits for each candidate; the reader waits with it, so frames keep their order.
  pauseReader();
  auto hosts = std::make_shared<std::vector<std::string>>(
      env_.candidates ? env_.candidates() : std::vector<std::string>{});
  probeUdpHost(id, std::move(payload), hosts, 0);
}

void Client::probeUdpHost(std::uint32_t id, Bytes payload,
                          std::shared_ptr<std::vector<std::string>> hosts, std::size_t next) {
  if (stopped_.load() || ctx_.Done()) {
    resumeReader();
    return;
  }
  if (next >= hosts->size()) {
    createUdpSession(id, "127.0.0.1", std::move(payload));
    resumeReader();
    return;
  }
  const std::string host = (*hosts)[next];
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    probeUdpHost(id, std::move(payload), hosts, next + 1);
    return;
  }
  auto probe = std::make_shared<tcp::socket>(strand_);
  udp_probe_ = probe;
  auto timer = std::make_shared<asio::steady_timer>(strand_);
  timer->expires_after(opts_.probe_timeout);
  timer->async_wait([probe](const error_code& ec) {
    if (ec) return;
    error_code ignored;
    probe->close(ignored);
  });
  auto self = shared_from_this();
  auto data = std::make_shared<Bytes>(std::move(payload));
  probe->async_connect(tcp::endpoint(addr, static_cast<unsigned short>(target_.local_port)),
                       [self, probe, timer, hosts, next, id, data, host](const error_code& ec) {
                         timer->cancel();
                         error_code ignored;
                         probe->close(ignored);
                         if (self->udp_probe_ == probe) self->udp_probe_.reset();
                         if (ec) {
                           self->probeUdpHost(id, std::move(*data), hosts, next + 1);
                           return;
                         }
                         self->noteDiscoveredHost(host);
                         self->createUdpSession(id, host, std::move(*data));
                         self->resumeReader();
                       });
}

void Client::createUdpSession(std::uint32_t id, const std::string& host, Bytes payload) {
  if (stopped_.load() || ctx_.Done() || reader_ended_) return;
  if (auto it = udp_.find(id); it != udp_.end()) {
    writeUDP(id, std::move(payload));
    return;
  }
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return;
  udp::endpoint ep(addr, static_cast<unsigned short>(target_.local_port));
  auto s = std::make_shared<UdpSession>(strand_, id);
  s->sock.open(ep.protocol(), ec);
  if (!ec) s->sock.connect(ep, ec);
  if (!ec) s->sock.non_blocking(true, ec);
  if (ec) return;  // this datagram is lost; the next one of the peer tries again
  s->last_activity = Clock::now();
  udp_[id] = s;
  if (inbound_bytes_ + payload.size() <= kMaxInboundBytes) {
    s->queued_bytes = payload.size();
    inbound_bytes_ += payload.size();
    s->in.push_back(std::move(payload));
  }
  udpSendNext(s);
  udpReadReady(s);
  armUdpSweep();
}

void Client::udpSendNext(const std::shared_ptr<UdpSession>& s) {
  if (s->closed || s->sending || s->in.empty()) return;
  s->sending = true;
  s->send_started = Clock::now();
  auto self = shared_from_this();
  s->sock.async_send(asio::buffer(s->in.front()), [self, s](const error_code& ec, std::size_t) {
    s->sending = false;
    if (s->closed) return;
    std::size_t size = s->in.front().size();
    s->in.pop_front();
    s->queued_bytes -= size;
    self->inbound_bytes_ -= size;
    // A refused datagram (nothing listens there for a moment) is lost, the session stays.
    if (ec && ec != asio::error::connection_refused) {
      self->closeUdpIfCurrent(s->id, s.get());
      return;
    }
    if (!ec) s->last_activity = Clock::now();
    self->udpSendNext(s);
  });
}

void Client::udpReadWait(const std::shared_ptr<UdpSession>& s) {
  auto self = shared_from_this();
  s->sock.async_wait(udp::socket::wait_read, [self, s](const error_code& ec) {
    if (s->closed) return;
    if (ec) {
      self->closeUdpIfCurrent(s->id, s.get());
      return;
    }
    self->udpReadReady(s);
  });
}

void Client::udpReadReady(const std::shared_ptr<UdpSession>& s) {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    if (s->closed) return;
    error_code ec;
    std::size_t n = s->sock.receive(asio::buffer(udp_buf_.get(), kMaxDatagram), 0, ec);
    if (wouldBlock(ec)) {
      udpReadWait(s);
      return;
    }
    if (ec == asio::error::connection_refused) continue;
    if (ec) {
      closeUdpIfCurrent(s->id, s.get());
      return;
    }
    if (n == 0) continue;
    s->last_activity = Clock::now();
    writeFrame(kMsgUDP, s->id, Bytes(udp_buf_.get(), n));
  }
  auto self = shared_from_this();
  asio::post(strand_, [self, s] { self->udpReadReady(s); });
}

bool Client::closeUdpIfCurrent(std::uint32_t id, const UdpSession* s) {
  auto it = udp_.find(id);
  if (it == udp_.end() || (s && it->second.get() != s)) return false;
  auto session = it->second;
  udp_.erase(it);
  inbound_bytes_ -= session->queued_bytes;
  session->queued_bytes = 0;
  session->closed = true;
  error_code ec;
  session->sock.close(ec);
  if (!session->sending) session->in.clear();
  return true;
}

void Client::closeAllUdp() {
  auto all = std::move(udp_);
  udp_.clear();
  for (auto& [id, s] : all) {
    inbound_bytes_ -= s->queued_bytes;
    s->queued_bytes = 0;
    s->closed = true;
    error_code ec;
    s->sock.close(ec);
    if (!s->sending) s->in.clear();
  }
}

void Client::armUdpSweep() {
  if (udp_sweep_armed_ || udp_.empty() || reader_ended_) return;
  udp_sweep_armed_ = true;
  auto every = std::min<std::chrono::milliseconds>(
      std::chrono::seconds(1),
      std::max<std::chrono::milliseconds>(opts_.udp_idle / 10, std::chrono::milliseconds(5)));
  udp_sweep_.expires_after(every);
  auto self = shared_from_this();
  udp_sweep_.async_wait([self](const error_code& ec) {
    self->udp_sweep_armed_ = false;
    if (ec) return;
    auto now = Clock::now();
    std::vector<std::shared_ptr<UdpSession>> all;
    for (auto& [id, s] : self->udp_) all.push_back(s);
    for (auto& s : all) {
      if (now - s->last_activity >= self->opts_.udp_idle) {
        if (self->closeUdpIfCurrent(s->id, s.get())) {
          self->record(fmt::format("#{} closed [farwire] udp_idle_timeout", s->id));
        }
      } else if (s->sending && now - s->send_started >= self->opts_.local_write_timeout) {
        self->closeUdpIfCurrent(s->id, s.get());
      }
    }
    self->armUdpSweep();
  });
}

}  // namespace kv::tunnel
