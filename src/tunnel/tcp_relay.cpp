// TCP relays: the client's map of them by connection id, and each relay's dial, pumps, flow
// control and ending.
#include "tunnel/tcp_relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <span>

#include "base/strings.h"
#include "platform/sockets.h"

namespace kv::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Queued buffers one write to a local server takes at most.
constexpr std::size_t kRelayGatherBuffers = 32;
// Reads or writes one relay makes before it lets the others run.
constexpr int kRelayTurns = 4;
// Frame buffers one read from a local server fills at most; a turn reads about this many.
constexpr std::size_t kRelayReadPieces = 4;
// Read buffers a client keeps for reuse once their frames are written.
constexpr std::size_t kRelayPooledBuffers = 8;

bool relayWouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

std::string relaySysText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

std::string holdReason(std::chrono::milliseconds limit) {
  return "local server too slow (held the control link for " + FmtDuration(limit) + ")";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The client's relays

Bytes Client::takeBuffer() {
  if (buffer_pool_.empty()) {
    Bytes b;
    b.reserve(opts_.tcp_chunk);
    return b;
  }
  Bytes b = std::move(buffer_pool_.back());
  buffer_pool_.pop_back();
  return b;
}

void Client::recycleBuffer(Bytes b) {
  if (b.capacity() < opts_.tcp_chunk || buffer_pool_.size() >= kRelayPooledBuffers) return;
  b.clear();
  buffer_pool_.push_back(std::move(b));
}

std::string Client::explicitHost() const {
  if (!target_.local_host.empty()) return target_.local_host;
  return env_.host_state ? env_.host_state->ForcedHost() : std::string();
}

void Client::sendClose(std::uint32_t id, bool from_reader) {
  Status st;
  if (from_reader) {
    auto self = shared_from_this();
    // The reader waits for room rather than let a hostile node pile up close frames.
    auto hold = std::make_shared<ReaderHold>(0);
    if (!writeReliable(kMsgClose, id, Bytes(), &st,
                       [self, hold](Status) { self->releaseReader(*hold); })) {
      *hold = holdReader();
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
    old->Close();
  }
  if (!budget_->TakeRelay()) {
    if (!relay_limit_noted_) {
      relay_limit_noted_ = true;
      debugf(fmt::format("{}: {} connections relayed at once; refusing more", target_.key,
                         budget_->caps().relays));
    }
    sendClose(id, true);
    return;
  }
  auto rec = std::make_shared<TcpRelay>(*this, id);
  locals_[id] = rec;
  rec->Begin();
}

void Client::writeLocal(std::uint32_t id, Bytes payload) {
  auto it = locals_.find(id);
  if (it == locals_.end()) {
    sendClose(id, true);
    return;
  }
  auto rec = it->second;
  rec->Deliver(std::move(payload));
}

void Client::dropBuffersWhenIdle() {
  // A tunnel without players keeps no buffers from its last burst.
  if (!locals_.empty()) return;
  std::vector<Bytes>().swap(buffer_pool_);
  for (auto& b : read_bufs_) Bytes().swap(b);
  reader_.DropSpares();
}

bool Client::closeLocalIfCurrent(std::uint32_t id, const TcpRelay* rec, const std::string& reason,
                                 const std::string& side) {
  auto it = locals_.find(id);
  if (it == locals_.end() || (rec && it->second.get() != rec)) return false;
  auto r = it->second;
  locals_.erase(it);
  r->Close();
  relay_limit_noted_ = false;
  dropBuffersWhenIdle();
  debugf(fmt::format("#{} closed [{}] {} | in {} / out {} / {}", id,
                     base::TrimSpace(side).empty() ? std::string("?") : side,
                     base::TrimSpace(reason).empty() ? std::string("closed") : reason,
                     FmtBytes(r->BytesIn()), FmtBytes(r->BytesOut()),
                     FmtDuration(Clock::now() - r->Created())));
  return true;
}

void Client::closeAllLocals() {
  auto all = std::move(locals_);
  locals_.clear();
  relay_limit_noted_ = false;
  for (auto& [id, r] : all) r->Close();
  dropBuffersWhenIdle();
}

void Client::inboundAdded(std::size_t n) {
  inbound_bytes_ += n;
  if (inbound_hold_ || inbound_bytes_ < opts_.client_inbound_bytes) return;
  // Every relay is within its own bound, but together they are too much to keep.
  inbound_hold_ = holdReader();
  inbound_hold_since_ = Clock::now();
  armInboundHoldLimit();
}

void Client::inboundRemoved(std::size_t n) {
  inbound_bytes_ -= std::min(n, inbound_bytes_);
  if (!inbound_hold_ || inbound_bytes_ > opts_.client_inbound_bytes / 4) return;
  auto hold = *inbound_hold_;
  inbound_hold_.reset();
  inbound_timer_.cancel();
  releaseReader(hold);
}

void Client::armInboundHoldLimit() {
  inbound_timer_.expires_at(inbound_hold_since_ + opts_.hold_limit);
  auto self = shared_from_this();
  inbound_timer_.async_wait([self](const error_code& ec) {
    if (ec || !self->inbound_hold_) return;
    // The relay with the most waiting is the one that holds everyone up.
    std::shared_ptr<TcpRelay> worst;
    for (const auto& [id, r] : self->locals_) {
      if (!worst || r->QueuedBytes() > worst->QueuedBytes()) worst = r;
    }
    if (worst && self->closeLocalIfCurrent(worst->id(), worst.get(),
                                           holdReason(self->opts_.hold_limit), "farwire")) {
      self->sendClose(worst->id(), false);
    }
    if (self->inbound_hold_) {
      self->inbound_hold_since_ = Clock::now();
      self->armInboundHoldLimit();
    }
  });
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
// One relay

TcpRelay::TcpRelay(Client& client, std::uint32_t id)
    : c_(client), id_(id), sock_(client.strand_), timer_(client.strand_), created_(Clock::now()) {}

void TcpRelay::Close() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  sock_.close(ec);
  relay_mark_ = {};
  timer_.cancel();
  c_.inboundRemoved(in_.Bytes());
  in_.Clear();
  if (holding_) {
    holding_ = false;
    c_.releaseReader(hold_);
  }
  c_.budget_->GiveRelay();
}

void TcpRelay::CloseWhenWritten() {
  if (closed_) return;
  remote_closed_ = true;
  if (in_.Empty() || !connected_) {
    c_.closeLocalIfCurrent(id_, this, "remote_player_closed", "remote");
  }
}

void TcpRelay::end(const std::string& reason, const std::string& side) {
  // Past the player's close the node knows this connection no more: no close frame.
  if (remote_closed_) {
    auto keep = shared_from_this();
    c_.closeLocalIfCurrent(id_, this, reason, side);
    return;
  }
  auto keep = shared_from_this();
  if (c_.closeLocalIfCurrent(id_, this, reason, side)) c_.sendClose(id_, false);
}

// Dial ----------------------------------------------------------------------------------------

void TcpRelay::Begin() {
  stage_ = Stage::kExplicit;
  dialNext();
}

void TcpRelay::dialNext() {
  if (closed_) return;
  std::string host;
  auto timeout = c_.opts_.local_dial_timeout;
  for (;;) {
    if (stage_ == Stage::kExplicit) {
      host = c_.explicitHost();
      if (!host.empty()) break;
      stage_ = Stage::kCached;
    }
    if (stage_ == Stage::kCached) {
      host = c_.env_.host_state ? c_.env_.host_state->CachedHost() : std::string();
      if (!host.empty()) break;
      stage_ = Stage::kProbe;
      probes_ = c_.env_.candidates ? c_.env_.candidates() : std::vector<std::string>{};
      next_probe_ = 0;
    }
    if (stage_ == Stage::kProbe) {
      if (next_probe_ < probes_.size()) {
        host = probes_[next_probe_++];
        timeout = c_.opts_.probe_timeout;
        break;
      }
      stage_ = Stage::kFallback;
    }
    host = "127.0.0.1";
    break;
  }
  dialLocalTarget(host, timeout);
}

void TcpRelay::dialLocalTarget(const std::string& host, std::chrono::milliseconds timeout) {
  std::string where = "dial tcp " + JoinHostPort(host, c_.target_.local_port) + ": ";
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    dialFailed(Error(where + "not an IP address"));
    return;
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(c_.target_.local_port));
  if (sock_.is_open()) sock_.close(ec);
  sock_.open(ep.protocol(), ec);
  if (ec) {
    dialFailed(Error(where + relaySysText(ec)));
    return;
  }
  relay_mark_ = platform::MarkTunnelRelay(sock_.native_handle());
  auto self = shared_from_this();
  auto client = c_.shared_from_this();
  dialing_ = true;
  dial_timed_out_ = false;
  dial_deadline_ = Clock::now() + timeout;
  armTimer();
  sock_.async_connect(ep, [self, client, host, where](const error_code& ec) {
    if (self->closed_) return;
    self->dialing_ = false;
    if (!ec) {
      self->dialed(host);
      return;
    }
    Error err = self->dial_timed_out_ ? Error(where + "i/o timeout", &platform::ErrTimeout)
                                      : Error(where + relaySysText(ec));
    if (client->stopped_.load() || client->ctx_.Done()) return;
    switch (self->stage_) {
      case Stage::kCached:
        if (client->env_.host_state) client->env_.host_state->Invalidate(host);
        self->stage_ = Stage::kProbe;
        self->probes_ =
            client->env_.candidates ? client->env_.candidates() : std::vector<std::string>{};
        self->next_probe_ = 0;
        self->dialNext();
        return;
      case Stage::kProbe:
        self->dialNext();
        return;
      default:
        self->dialFailed(err);
    }
  });
}

void TcpRelay::dialed(const std::string& host) {
  if (c_.env_.host_state) c_.env_.host_state->ClearLocalRefusals();
  if (stage_ == Stage::kProbe) c_.noteDiscoveredHost(host);
  std::vector<std::string>().swap(probes_);
  error_code ignored;
  sock_.set_option(tcp::no_delay(true), ignored);
  (void)platform::SetKeepAlive(
      sock_.native_handle(), std::chrono::duration_cast<std::chrono::seconds>(c_.opts_.keep_alive));
  sock_.non_blocking(true, ignored);
  auto it = c_.locals_.find(id_);
  if (c_.stopped_.load() || it == c_.locals_.end() || it->second.get() != this) {
    Close();
    return;
  }
  connected_ = true;
  writeNext();
  readReady();
}

void TcpRelay::dialFailed(const Error& err) {
  auto keep = shared_from_this();
  if (!c_.closeLocalIfCurrent(id_, this, "local dial failed: " + IOReason(err), "local")) return;
  c_.sendClose(id_, false);
  if (c_.env_.host_state && c_.env_.host_state->NoteLocalRefusal()) c_.emitLocalServiceDown();
}

// Toward the local server ---------------------------------------------------------------------

void TcpRelay::Deliver(Bytes payload) {
  if (closed_ || !enqueue(std::move(payload))) return;
  writeNext();
}

void TcpRelay::WriteDirect(std::span<const std::string_view> payloads) {
  if (closed_ || payloads.empty()) return;
  std::array<asio::const_buffer, Client::kDirectFrames> bufs;
  std::size_t count = std::min(payloads.size(), bufs.size());
  for (std::size_t i = 0; i < count; ++i) bufs[i] = asio::buffer(payloads[i]);
  error_code ec;
  std::size_t n = sock_.write_some(std::span<const asio::const_buffer>(bufs.data(), count), ec);
  if (relayWouldBlock(ec)) {
    n = 0;
  } else if (ec) {
    writeFailed(Error("write: " + relaySysText(ec)));
    return;
  }
  bytes_in_ += static_cast<std::int64_t>(n);
  bool rest = false;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    std::string_view p = payloads[i];
    std::size_t done = std::min(n, p.size());
    n -= done;
    if (done == p.size()) continue;
    rest = true;
    if (!enqueue(Bytes(p.substr(done)))) return;
  }
  // The server took less than offered: its socket is full.
  if (rest && !writing_) awaitWritable();
}

bool TcpRelay::enqueue(Bytes payload) {
  c_.inboundAdded(payload.size());
  in_.Push(std::move(payload));
  if (!holding_ &&
      (in_.Size() >= c_.opts_.inbound_buffers || in_.Bytes() >= c_.opts_.inbound_bytes)) {
    bool full = in_.Size() >= c_.opts_.backlog_buffers || in_.Bytes() >= c_.opts_.backlog_bytes;
    if (c_.locals_.size() <= 1 && (!held_out_ || full)) {
      // Alone on the link: holding it pushes back on this player and stalls nobody, for a
      // while (a player that joins meanwhile waits behind the hold).
      holdLink();
    } else if (full) {
      // Others share the link: this relay alone is let go, once it has kept all it may.
      end("inbound queue full (local server too slow)", "farwire");
      return false;
    }
    // Otherwise the bytes wait here while the others' go on. A local server that takes
    // nothing for the write deadline is let go all the same.
  }
  return true;
}

void TcpRelay::writeNext() {
  if (closed_ || writing_ || !connected_) return;
  auto keep = shared_from_this();
  for (int turn = 0; turn < kRelayTurns && !in_.Empty(); ++turn) {
    // Whatever waits goes out in one gather write, each buffer whole in the end.
    std::array<asio::const_buffer, kRelayGatherBuffers> bufs;
    std::size_t count = std::min(in_.Size(), kRelayGatherBuffers);
    for (std::size_t i = 0; i < count; ++i) bufs[i] = asio::buffer(in_.At(i));
    bufs[0] += front_offset_;
    error_code ec;
    std::size_t n = sock_.write_some(std::span<const asio::const_buffer>(bufs.data(), count), ec);
    if (relayWouldBlock(ec)) {
      awaitWritable();
      return;
    }
    if (ec) {
      writeFailed(Error("write: " + relaySysText(ec)));
      return;
    }
    bytes_in_ += static_cast<std::int64_t>(n);
    n += front_offset_;
    std::size_t taken = 0;
    while (!in_.Empty() && n >= in_.At(0).size()) {
      n -= in_.At(0).size();
      Bytes done = in_.Pop();
      taken += done.size();
      c_.reader_.Recycle(std::move(done));
    }
    front_offset_ = n;
    c_.inboundRemoved(taken);
    releaseIfCaughtUp();
    if (closed_) return;
    if (remote_closed_ && in_.Empty()) {
      c_.closeLocalIfCurrent(id_, this, "remote_player_closed", "remote");
      return;
    }
  }
  if (!in_.Empty()) {
    auto client = c_.shared_from_this();
    asio::post(c_.strand_, [keep, client] { keep->writeNext(); });
  }
}

void TcpRelay::awaitWritable() {
  writing_ = true;
  write_deadline_ = Clock::now() + c_.opts_.local_write_timeout;
  armTimer();
  auto self = shared_from_this();
  auto client = c_.shared_from_this();
  sock_.async_wait(tcp::socket::wait_write, [self, client](const error_code& ec) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) {
      self->writeFailed(Error("write: " + relaySysText(ec)));
      return;
    }
    self->writeNext();
  });
}

void TcpRelay::writeFailed(const Error& err) { end(IOReason(err) + " (local write)", "local"); }

void TcpRelay::holdLink() {
  holding_ = true;
  hold_ = c_.holdReader();
  hold_since_ = Clock::now();
  armTimer();
}

void TcpRelay::releaseIfCaughtUp() {
  if (in_.Size() > c_.opts_.inbound_buffers / 4 || in_.Bytes() > c_.opts_.inbound_bytes / 4) {
    return;
  }
  held_out_ = false;
  if (!holding_) return;
  holding_ = false;
  c_.releaseReader(hold_);
}

void TcpRelay::armTimer() {
  auto at = Clock::time_point::max();
  if (dialing_) at = std::min(at, dial_deadline_);
  if (writing_) at = std::min(at, write_deadline_);
  if (holding_) at = std::min(at, hold_since_ + c_.opts_.hold_limit);
  if (at == Clock::time_point::max() || (timer_armed_ && timer_at_ <= at)) return;
  timer_armed_ = true;
  timer_at_ = at;
  timer_.expires_at(at);
  auto self = shared_from_this();
  auto client = c_.shared_from_this();
  timer_.async_wait([self, client](const error_code& ec) {
    if (ec) return;  // re-armed, or closed
    self->timer_armed_ = false;
    self->onTimer();
  });
}

void TcpRelay::onTimer() {
  if (closed_) return;
  auto now = Clock::now();
  if (dialing_ && now >= dial_deadline_) {
    // The connect fails with the close and reports the time-out.
    dialing_ = false;
    dial_timed_out_ = true;
    error_code ignored;
    sock_.close(ignored);
  }
  if (writing_ && now >= write_deadline_) {
    writeFailed(Error("write: i/o timeout", &platform::ErrTimeout));
    return;
  }
  if (holding_ && now >= hold_since_ + c_.opts_.hold_limit) {
    // A slow server that still takes bytes is not cut for it: the link goes on for the
    // others, and this relay keeps its backlog instead.
    holding_ = false;
    held_out_ = true;
    c_.releaseReader(hold_);
  }
  armTimer();
}

// From the local server -----------------------------------------------------------------------

void TcpRelay::readReady() {
  auto self = shared_from_this();
  auto client = c_.shared_from_this();
  const std::size_t chunk = c_.opts_.tcp_chunk;
  const auto& limits = c_.queues_.limits();
  std::size_t turn_bytes = 0;
  for (int turn = 0; turn < kRelayTurns && turn_bytes < kRelayReadPieces * chunk; ++turn) {
    if (closed_ || remote_closed_) return;
    // One read fills as many frame buffers as the outbound queue takes now, so that they all
    // go in at once, in order; at least one, which may wait for room.
    std::size_t pieces = 1;
    {
      std::size_t frames_room =
          limits.reliable_frames - std::min(limits.reliable_frames, c_.queues_.ReliableSize());
      std::int64_t bytes_room = limits.pending_per_conn - c_.queues_.PendingBytes(id_);
      std::size_t fit = std::min<std::size_t>(
          frames_room, bytes_room > 0 ? static_cast<std::size_t>(bytes_room) / chunk : 0);
      pieces = std::clamp<std::size_t>(fit, 1, kRelayReadPieces);
    }
    // The read lands in the buffers that go out as the frames; a short piece is copied into
    // one of its own size, so a frame never holds more than twice the memory it carries.
    std::array<asio::mutable_buffer, kRelayReadPieces> bufs;
    for (std::size_t i = 0; i < pieces; ++i) {
      Bytes& b = c_.read_bufs_[i];
      if (b.capacity() < chunk) b = c_.takeBuffer();
      b.resize_and_overwrite(chunk, [](char*, std::size_t size) { return size; });
      bufs[i] = asio::buffer(b.data(), chunk);
    }
    error_code ec;
    std::size_t n = sock_.read_some(std::span<const asio::mutable_buffer>(bufs.data(), pieces), ec);
    if (n > 0) {
      const std::size_t read = n;
      bytes_out_ += static_cast<std::int64_t>(n);
      turn_bytes += n;
      auto resume = [self, client](Status st) {
        if (self->closed_) return;
        if (!st) {
          self->end("send to node failed: " + IOReason(st.error()), "link");
          return;
        }
        self->readReady();
      };
      for (std::size_t i = 0; i < pieces && n > 0; ++i) {
        Bytes& b = c_.read_bufs_[i];
        std::size_t take = std::min(n, chunk);
        n -= take;
        b.resize(take);
        Bytes payload = take >= chunk / 2 ? std::move(b) : Bytes(b.data(), take);
        Status st;
        // Only the last frame of the read can find the queue full: the others were counted.
        if (!c_.writeReliable(kMsgData, id_, std::move(payload), &st, resume)) return;
        if (!st) {
          resume(std::move(st));
          return;
        }
        if (closed_) return;
      }
      c_.serveDatagrams(read);
      if (closed_ || remote_closed_) return;
      if (!ec) continue;
    }
    if (relayWouldBlock(ec)) {
      awaitReadable();
      return;
    }
    if (ec) {
      end(ec == asio::error::eof ? std::string("EOF (local server closed)")
                                 : IOReason(Error("read: " + relaySysText(ec))) + " (local read)",
          "local");
      return;
    }
  }
  // More may be waiting: come back after the others had their turn.
  asio::post(c_.strand_, [self, client] { self->readReady(); });
}

void TcpRelay::awaitReadable() {
  auto self = shared_from_this();
  auto client = c_.shared_from_this();
  sock_.async_wait(tcp::socket::wait_read, [self, client](const error_code& ec) {
    if (self->closed_ || self->remote_closed_) return;
    if (ec) {
      self->end(IOReason(Error("read: " + relaySysText(ec))) + " (local read)", "local");
      return;
    }
    self->readReady();
  });
}

}  // namespace kv::tunnel
