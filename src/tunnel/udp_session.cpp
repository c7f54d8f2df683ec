// UDP sessions: the client's map of them by peer id, the choice of the local host for a new
// one, the idle sweep, and each session's pumps.
#include "tunnel/udp_session.h"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kv::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

// Datagrams one session reads or sends before it lets the others run.
constexpr int kUdpTurns = 16;

bool udpWouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The client's sessions

void Client::writeUDP(std::uint32_t id, Bytes payload) {
  if (stopped_.load() || payload.size() > kMaxDatagram) return;
  if (auto it = udp_.find(id); it != udp_.end()) {
    auto s = it->second;
    s->Deliver(std::move(payload));
    return;
  }
  if (std::string h = explicitHost(); !h.empty()) {
    createUdpSession(id, h, std::move(payload));
    return;
  }
  if (std::string h = env_.host_state ? env_.host_state->CachedHost() : std::string(); !h.empty()) {
    createUdpSession(id, h, std::move(payload));
    return;
  }
  // Probing waits for each candidate; the reader waits with it, so frames keep their order.
  auto hold = holdReader();
  auto hosts = std::make_shared<std::vector<std::string>>(
      env_.candidates ? env_.candidates() : std::vector<std::string>{});
  probeUdpHost(id, std::move(payload), hosts, 0, hold);
}

void Client::probeUdpHost(std::uint32_t id, Bytes payload,
                          std::shared_ptr<std::vector<std::string>> hosts, std::size_t next,
                          ReaderHold hold) {
  if (stopped_.load() || ctx_.Done() || hold != epoch_) {
    releaseReader(hold);
    return;
  }
  if (next >= hosts->size()) {
    createUdpSession(id, "127.0.0.1", std::move(payload));
    releaseReader(hold);
    return;
  }
  const std::string host = (*hosts)[next];
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    probeUdpHost(id, std::move(payload), hosts, next + 1, hold);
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
  probe->async_connect(
      tcp::endpoint(addr, static_cast<unsigned short>(target_.local_port)),
      [self, probe, timer, hosts, next, id, data, host, hold](const error_code& ec) {
        timer->cancel();
        error_code ignored;
        probe->close(ignored);
        if (self->udp_probe_ == probe) self->udp_probe_.reset();
        if (ec) {
          self->probeUdpHost(id, std::move(*data), hosts, next + 1, hold);
          return;
        }
        self->noteDiscoveredHost(host);
        self->createUdpSession(id, host, std::move(*data));
        self->releaseReader(hold);
      });
}

void Client::createUdpSession(std::uint32_t id, const std::string& host, Bytes payload) {
  if (stopped_.load() || ctx_.Done() || reader_ended_) return;
  if (auto it = udp_.find(id); it != udp_.end()) {
    it->second->Deliver(std::move(payload));
    return;
  }
  // A flood of peers gets no more sockets than the budget leaves. At the cap, a peer that the
  // local server never answered gives way to the new one (oldest first), so that junk from a
  // flood of sources cannot keep a real player's first datagram out; only when every session
  // has been answered is the new peer's datagram lost.
  bool taken = budget_->TakeSession();
  while (!taken && evictUnanswered()) taken = budget_->TakeSession();
  if (!taken) {
    noteUdpCap(false);
    return;
  }
  auto s = std::make_shared<UdpSession>(*this, id);
  if (!s->Open(host)) {
    s->Close();  // this datagram is lost; the next one of the peer tries again
    return;
  }
  udp_[id] = s;
  udp_unanswered_.push_back(s);
  if (udp_unanswered_.size() > 2 * udp_.size() + 64) {
    std::erase_if(udp_unanswered_, [](const std::weak_ptr<UdpSession>& w) {
      auto p = w.lock();
      return !p || p->Closed() || p->Answered();
    });
  }
  s->Deliver(std::move(payload));
  s->Start();
  armUdpSweep();
}

bool Client::evictUnanswered() {
  while (!udp_unanswered_.empty()) {
    auto s = udp_unanswered_.front().lock();
    udp_unanswered_.pop_front();
    if (!s || s->Closed() || s->Answered()) continue;
    if (!closeUdpIfCurrent(s->id(), s.get())) continue;
    noteUdpCap(true);
    return true;
  }
  return false;
}

void Client::noteUdpCap(bool evicted) {
  // One line per burst: a flood that keeps the cap full for minutes says so once a minute.
  auto now = Clock::now();
  if (udp_cap_noted_ && now - udp_cap_noted_at_ < std::chrono::minutes(1)) return;
  udp_cap_noted_ = true;
  udp_cap_noted_at_ = now;
  debugf(fmt::format("{}: {} UDP peers at once; {}", target_.key, budget_->caps().sessions,
                     evicted ? "closing peers the local server never answered"
                             : "every peer answered, refusing new ones"));
}

bool Client::closeUdpIfCurrent(std::uint32_t id, const UdpSession* s) {
  auto it = udp_.find(id);
  if (it == udp_.end() || (s && it->second.get() != s)) return false;
  auto session = it->second;
  udp_.erase(it);
  session->Close();
  return true;
}

void Client::closeAllUdp() {
  auto all = std::move(udp_);
  udp_.clear();
  udp_unanswered_.clear();
  for (auto& [id, s] : all) s->Close();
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
    all.reserve(self->udp_.size());
    for (auto& [id, s] : self->udp_) all.push_back(s);
    for (auto& s : all) {
      if (now - s->LastActivity() >= self->opts_.udp_idle) {
        if (self->closeUdpIfCurrent(s->id(), s.get())) {
          self->record(fmt::format("#{} closed [farwire] udp_idle_timeout", s->id()));
        }
      } else if (auto since = s->SendingSince();
                 since && now - *since >= self->opts_.local_write_timeout) {
        self->closeUdpIfCurrent(s->id(), s.get());
      }
    }
    self->armUdpSweep();
  });
}

// ---------------------------------------------------------------------------------------------
// One session

UdpSession::UdpSession(Client& client, std::uint32_t id)
    : c_(client), id_(id), sock_(client.strand_), last_activity_(Clock::now()) {}

Status UdpSession::Open(const std::string& host) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Fail("not an IP address: " + host);
  udp::endpoint ep(addr, static_cast<unsigned short>(c_.target_.local_port));
  sock_.open(ep.protocol(), ec);
  if (!ec) sock_.connect(ep, ec);
  if (!ec) sock_.non_blocking(true, ec);
  if (ec) return Fail(ec.message());
  return Ok();
}

void UdpSession::Close() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  sock_.close(ec);
  c_.inboundRemoved(in_.Bytes());
  in_.Clear();
  c_.budget_->GiveSession();
}

std::optional<Clock::time_point> UdpSession::SendingSince() const {
  if (!sending_) return std::nullopt;
  return send_started_;
}

void UdpSession::fail() { c_.closeUdpIfCurrent(id_, this); }

void UdpSession::Deliver(Bytes payload) {
  if (closed_) return;
  // The oldest datagrams give way to the newest.
  while (!in_.Empty() && (in_.Size() >= c_.opts_.inbound_buffers ||
                          c_.inbound_bytes_ + payload.size() > c_.opts_.client_inbound_bytes)) {
    c_.inboundRemoved(in_.Pop().size());
  }
  if (c_.inbound_bytes_ + payload.size() > c_.opts_.client_inbound_bytes) return;
  c_.inbound_bytes_ += payload.size();
  in_.Push(std::move(payload));
  sendNext();
}

void UdpSession::sendNext() {
  if (closed_ || sending_) return;
  auto self = shared_from_this();
  for (int turn = 0; turn < kUdpTurns && !in_.Empty(); ++turn) {
    error_code ec;
    sock_.send(asio::buffer(in_.At(0)), 0, ec);
    if (udpWouldBlock(ec)) {
      sending_ = true;
      send_started_ = Clock::now();
      auto client = c_.shared_from_this();
      sock_.async_wait(udp::socket::wait_write, [self, client](const error_code& ec) {
        self->sending_ = false;
        if (self->closed_) return;
        if (ec) {
          self->fail();
          return;
        }
        self->sendNext();
      });
      return;
    }
    c_.inboundRemoved(in_.Pop().size());
    // A refused datagram (nothing listens there for a moment) is lost; the session stays.
    if (ec && ec != asio::error::connection_refused) {
      fail();
      return;
    }
    if (!ec) {
      last_activity_ = Clock::now();
      c_.noteDatagramSent(self);
    }
  }
  if (!in_.Empty()) {
    auto client = c_.shared_from_this();
    asio::post(c_.strand_, [self, client] { self->sendNext(); });
  }
}

void UdpSession::Start() { readReady(); }

void UdpSession::awaitReadable() {
  auto self = shared_from_this();
  auto client = c_.shared_from_this();
  sock_.async_wait(udp::socket::wait_read, [self, client](const error_code& ec) {
    if (self->closed_) return;
    if (ec) {
      self->fail();
      return;
    }
    self->readReady();
  });
}

UdpSession::Took UdpSession::receiveSome() {
  for (int turn = 0; turn < kUdpTurns; ++turn) {
    if (closed_) return Took::kClosed;
    error_code ec;
    std::size_t n = sock_.receive(asio::buffer(c_.udp_buf_.get(), kMaxDatagram), 0, ec);
    if (udpWouldBlock(ec)) return Took::kAll;
    if (ec == asio::error::connection_refused) continue;
    if (ec) {
      fail();
      return Took::kClosed;
    }
    if (n == 0) continue;
    answered_ = true;
    last_activity_ = Clock::now();
    c_.writeFrame(kMsgUDP, id_, Bytes(c_.udp_buf_.get(), n));
  }
  return Took::kMore;
}

void UdpSession::readReady() {
  switch (receiveSome()) {
    case Took::kClosed:
      return;
    case Took::kAll:
      awaitReadable();
      return;
    case Took::kMore:
      break;
  }
  auto self = shared_from_this();
  auto client = c_.shared_from_this();
  asio::post(c_.strand_, [self, client] { self->readReady(); });
}

void UdpSession::Poll() {
  // The session's own wait stays as it is: it finds what is left, or nothing.
  if (!closed_) (void)receiveSome();
}

}  // namespace kv::tunnel
