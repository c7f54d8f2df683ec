// The control link of a tunnel client: start and stop, the dial with its handshake, the reader
// and its holds, the dispatch of frames, and the reconnect after a lost link.
#include "tunnel/client.h"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "base/strings.h"
#include "platform/descriptors.h"
#include "platform/sockets.h"
#include "tunnel/tcp_relay.h"
#include "tunnel/udp_session.h"

namespace kv::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string linkSysText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

std::string linkOrQuestion(const std::string& s) {
  return base::TrimSpace(s).empty() ? std::string("?") : s;
}

// "24h" for whole hours, else as a duration.
std::string linkWindowText(std::chrono::milliseconds d) {
  if (d.count() > 0 && d.count() % 3'600'000 == 0) return fmt::format("{}h", d.count() / 3'600'000);
  return FmtDuration(d);
}

std::shared_ptr<RelayBudget> budgetOrOwn(std::shared_ptr<RelayBudget> b) {
  if (b) return b;
  return std::make_shared<RelayBudget>(
      RelayBudget::ForDescriptorLimit(platform::DescriptorLimit()));
}

}  // namespace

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
      budget_(budgetOrOwn(env_.budget)),
      strand_(asio::make_strand(env_.io->io)),
      control_host_(target_.control_host),
      control_token_(target_.control_token),
      rc_timer_(strand_),
      ping_timer_(strand_),
      queues_(opts_.queues),
      waiter_timer_(strand_),
      write_timer_(strand_),
      inbound_timer_(strand_),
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

FarwireConnectorInfo Client::Info() const {
  FarwireConnectorInfo info;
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

void Client::cancelTimers() {
  rc_timer_.cancel();
  ping_timer_.cancel();
  waiter_timer_.cancel();
  write_timer_.cancel();
  inbound_timer_.cancel();
  udp_sweep_.cancel();
}

void Client::shutdownOnStrand() {
  // A copy: finishing the dial lets go of dial_.
  if (auto d = dial_) finishDial(d, Fail(ctx_.Err().error()));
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
  cancelTimers();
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
  cancelTimers();
  failWaiters(Error(stopped_.load() ? "farwire tunnel stopped" : "context canceled"));
  queues_.Reset();
  resetWriter();
  signalDone();
  if (gave_up && !stopped_.load() && gave_up_) gave_up_();
}

// ---------------------------------------------------------------------------------------------
// Dial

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
  auto connected = [self, op](const error_code& ec, const tcp::endpoint&) {
    if (op->finished) return;
    if (ec) {
      self->finishDial(op, Fail("dial tcp " + op->addr + ": " + linkSysText(ec)));
      return;
    }
    error_code ignored;
    op->sock.set_option(tcp::no_delay(true), ignored);
    (void)platform::SetKeepAlive(
        op->sock.native_handle(),
        std::chrono::duration_cast<std::chrono::seconds>(self->opts_.keep_alive));
    op->sock.set_option(asio::socket_base::send_buffer_size(self->opts_.send_buffer), ignored);
    op->sock.set_option(asio::socket_base::receive_buffer_size(self->opts_.receive_buffer),
                        ignored);
    // Bulk data the link has not sent yet is kept in our queues, not in the socket, so that a
    // datagram or a ping queued now waits behind little of it. Where the system has no such
    // bound the send buffer alone limits it.
    if (self->opts_.unsent_limit > 0) {
      (void)platform::LimitUnsentBytes(op->sock.native_handle(), self->opts_.unsent_limit);
    }
    op->timer.expires_after(self->opts_.write_timeout);
    op->timer.async_wait([self, op](const error_code& ec) {
      if (ec || op->finished) return;
      self->finishDial(op, Fail(Error("write handshake: i/o timeout", &platform::ErrTimeout)));
    });
    asio::async_write(op->sock, asio::buffer(op->handshake),
                      [self, op](const error_code& ec, std::size_t) {
                        if (op->finished) return;
                        if (ec) {
                          self->finishDial(op, Fail("write handshake: " + linkSysText(ec)));
                          return;
                        }
                        error_code ignored;
                        op->sock.non_blocking(true, ignored);
                        self->finishDial(op, std::make_shared<Link>(std::move(op->sock)));
                      });
  };
  op->resolver.async_resolve(
      hp->host, hp->port,
      [self, op, connected](const error_code& ec, tcp::resolver::results_type results) {
        if (op->finished) return;
        if (ec) {
          self->finishDial(op, Fail("dial tcp " + op->addr + ": " + linkSysText(ec)));
          return;
        }
        asio::async_connect(op->sock, results, connected);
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

// ---------------------------------------------------------------------------------------------
// Reader

void Client::readMore() {
  if (read_pending_ || holds_ > 0 || !link_ || link_->lost || reader_ended_) return;
  read_pending_ = true;
  // The read is tried in a turn of its own; the reader waits for the link only once it has
  // nothing, so that a datagram can also be taken off the link between the relays' turns.
  auto self = shared_from_this();
  asio::post(strand_, [self, link = link_] { self->onReadable(link, error_code()); });
}

std::size_t Client::readLinkNow(error_code& ec) {
  std::size_t size = reader_.ReadSize();  // may grow the buffer: before ReadPtr
  char* ptr = reader_.ReadPtr();
  std::size_t n = link_->sock.read_some(asio::buffer(ptr, size), ec);
  if (n > 0) reader_.Commit(n);
  return n;
}

void Client::onReadable(const LinkPtr& link, const error_code& ec) {
  read_pending_ = false;
  if (link != link_) {
    // A read of a link that the reconnect or the end of the reader already replaced.
    if (!link_ && reader_started_.load() && phase_ == Phase::kNone && !reader_ended_ &&
        (stopped_.load() || ctx_.Done())) {
      readerEnd(false);
    }
    return;
  }
  if (ec || link->lost) {
    readFailed();
    return;
  }
  // Held since: the release reads on.
  if (holds_ > 0 || reader_ended_) return;
  error_code rec;
  if (readLinkNow(rec) > 0) {
    processFrames();
    readMore();
    return;
  }
  if (rec == asio::error::would_block || rec == asio::error::try_again) {
    read_pending_ = true;
    auto self = shared_from_this();
    link_->sock.async_wait(tcp::socket::wait_read, [self, link = link_](const error_code& ec) {
      self->onReadable(link, ec);
    });
    return;
  }
  readFailed();
}

void Client::serveDatagrams(std::size_t bulk) {
  if (udp_.empty() || serving_) return;
  bulk_since_served_ += bulk;
  if (bulk_since_served_ < opts_.datagram_poll_every) return;
  bulk_since_served_ = 0;
  serving_ = true;
  // A datagram of the node may be waiting on the link while this thread relays bulk data; the
  // reader's own turn may be far behind the relays that are ready.
  if (!processing_ && holds_ == 0 && link_ && !link_->lost && !reader_ended_) {
    error_code ec;
    // A failure is left to the reader's own turn, which sees it again.
    if (readLinkNow(ec) > 0) processFrames();
  }
  // And the local servers' answers to the latest datagrams, ahead of the bulk.
  for (auto& w : udp_recent_) {
    if (auto s = w.lock()) s->Poll();
  }
  // A datagram that found the link full waits for the writer's "room again" wake-up, which
  // comes round only after the relays' turns: the link may have taken bytes since.
  if (writing_ && !writer_running_ && (queues_.UDPSize() > 0 || queues_.PrioritySize() > 0)) {
    writeWhileWaiting();
  }
  serving_ = false;
}

void Client::noteDatagramSent(const std::shared_ptr<UdpSession>& s) {
  for (auto& w : udp_recent_) {
    if (w.lock() == s) return;
  }
  udp_recent_[udp_recent_next_] = s;
  udp_recent_next_ = (udp_recent_next_ + 1) % udp_recent_.size();
}

void Client::processFrames() {
  if (processing_) return;
  processing_ = true;
  auto running = [this] { return holds_ == 0 && !reader_ended_ && link_ && !link_->lost; };
  while (running()) {
    auto next = reader_.Peek();
    if (!next) {
      flushDirect();
      processing_ = false;
      readFailed();
      return;
    }
    if (!*next) break;
    if (gatherDirect(**next)) {
      reader_.Skip();
      continue;
    }
    // Whatever came before this frame reaches its server first.
    flushDirect();
    if (!running()) break;
    dispatch(reader_.Take());
  }
  flushDirect();
  processing_ = false;
}

bool Client::gatherDirect(const FrameView& f) {
  if (f.type != kMsgData || f.own_buffer || f.payload.empty()) return false;
  auto it = locals_.find(f.id);
  if (it == locals_.end()) return false;
  if (direct_relay_ && (direct_relay_ != it->second || direct_.size() == kDirectFrames)) {
    flushDirect();
  }
  if (!it->second->CanWriteNow()) return false;
  direct_relay_ = it->second;
  direct_.push_back(f.payload);
  return true;
}

void Client::flushDirect() {
  if (!direct_relay_) return;
  auto relay = std::move(direct_relay_);
  direct_relay_.reset();
  relay->WriteDirect(direct_);
  direct_.clear();
}

Client::ReaderHold Client::holdReader() {
  holds_++;
  return epoch_;
}

void Client::releaseReader(ReaderHold hold) {
  // A hold of an earlier link ended with it.
  if (hold != epoch_ || holds_ == 0) return;
  if (--holds_ > 0 || reader_ended_) return;
  if (stopped_.load() || ctx_.Done()) {
    if (!read_pending_ && phase_ == Phase::kNone) readerEnd(false);
    return;
  }
  if (processing_) return;  // the frame loop goes on by itself
  // Frames already read go first, in a turn of their own.
  auto self = shared_from_this();
  asio::post(strand_, [self, epoch = epoch_] {
    if (self->epoch_ != epoch) return;
    self->processFrames();
    self->readMore();
  });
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
      if (auto it = locals_.find(f.id); it != locals_.end()) {
        // What the player sent before it hung up still reaches the server.
        auto r = it->second;
        r->CloseWhenWritten();
      }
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

void Client::readFailed() {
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
  bool first = !link_->lost;
  link_->lost = true;
  has_link_.store(false);
  error_code ec;
  link_->sock.close(ec);
  // A pending read fails now and starts the reconnect. A held reader waits for nothing on
  // the link, so the loss is acted on here: what the reader had buffered is dropped with it.
  if (!first || read_pending_) return;
  auto self = shared_from_this();
  asio::post(strand_, [self, link = link_] {
    if (self->link_ != link || self->read_pending_ || self->reader_ended_ ||
        self->phase_ != Phase::kNone) {
      return;
    }
    self->readFailed();
  });
}

// ---------------------------------------------------------------------------------------------
// Reconnect

void Client::reconnect() {
  {
    std::lock_guard lk(info_mu_);
    rc_old_host_ = control_host_;
  }
  debugf(fmt::format("{}: control link dropped (host {}) — reconnecting", target_.key,
                     linkOrQuestion(rc_old_host_)));
  epoch_++;
  holds_ = 0;
  inbound_hold_.reset();
  queues_.Reset();
  resetWriter();
  link_.reset();
  has_link_.store(false);
  reader_ = FrameReader();
  closeAllLocals();
  if (!target_.nethernet) closeAllUdp();
  // Their connections belonged to the lost link.
  failWaiters(Error("farwire: control link lost"));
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
                       linkWindowText(opts_.reconnect_window)));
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
    std::optional<FarwireRefreshResult> r;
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

void Client::afterRefresh(std::optional<FarwireRefreshResult> r) {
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
      self->debugf(fmt::format("{}: reconnected to {}", self->target_.key, linkOrQuestion(host)));
    } else {
      self->debugf(fmt::format("{}: reconnected — adopted new node host {} (was {})",
                               self->target_.key, linkOrQuestion(host),
                               linkOrQuestion(self->rc_old_host_)));
    }
    self->readMore();
    self->kickWriter();
  });
}

}  // namespace kv::tunnel
