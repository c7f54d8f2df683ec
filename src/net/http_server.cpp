#include "net/http_server.h"

#include <algorithm>
#include <tuple>

#include "net/detail/await.h"
#include "net/detail/connection.h"
#include "net/detail/listener_impl.h"
#include "net/detail/server_core.h"
#include "net/detail/server_text.h"
#include "platform/memory.h"
#include "platform/relay_ports.h"

namespace kv::net {

namespace detail {

namespace {

using namespace std::chrono_literals;

// After descriptors ran out, the cap leaves this many to the rest of the program, never goes
// below the floor, and holds for a minute.
constexpr size_t kDescriptorReserve = 16;
constexpr size_t kCeilingFloor = 8;
constexpr auto kCeilingHold = 60s;
constexpr auto kFirstBackoff = 10ms;
constexpr auto kLongestBackoff = 1s;
// The per-address bucket of every connection that came through a tunnel relay: the node does
// not tell who the visitor is.
constexpr std::string_view kTunnelBucket = "tunnel";
// Growth of the resident size, over the lowest seen after a hand-back, at which the allocator is
// asked to hand its free memory back: a burst otherwise stays in the resident size (measured: a
// console flood to 40 browsers that stopped reading left 474 MB behind once they were gone,
// 27 MB after the hand-back). It waits until the resident size stops growing; one that brings
// little back doubles the wait before the next look, up to 32 times memory_check_every.
constexpr std::size_t kHandBackAbove = 32 << 20;
constexpr int kMostCheckBackoff = 5;

HttpServer::Options sane(HttpServer::Options o) {
  o.io_threads = std::max(1, o.io_threads);
  o.max_workers = std::max(1, o.max_workers);
  o.max_connections = std::max<size_t>(1, o.max_connections);
  o.max_connections_per_address = std::max<size_t>(1, o.max_connections_per_address);
  return o;
}

bool descriptorsRanOut(const ErrorCode& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

ServerCore::ServerCore(Router router, HttpServer::Options opts)
    : router_(std::move(router)),
      opts_(sane(opts)),
      pool_(static_cast<size_t>(opts_.max_workers)),
      ceiling_(opts_.max_connections) {}

ServerCore::~ServerCore() {
  Shutdown(0ms);
  {
    // Handlers still running finish here; their connections were closed by the shutdown.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return conns_.empty(); });
  }
  pool_.Close();
  if (!io_) return;
  work_.reset();
  {
    // Everything is closed by now, so the loops run dry; stopping is the fallback.
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 2s, [&] { return io_running_ == 0; })) io_->stop();
  }
  io_threads_.clear();
}

void ServerCore::startIo() {
  if (io_) return;
  io_ = std::make_shared<asio::io_context>(opts_.io_threads);
  work_.emplace(asio::make_work_guard(*io_));
  release_timer_ = std::make_unique<asio::steady_timer>(asio::make_strand(*io_));
  for (int i = 0; i < opts_.io_threads; ++i) {
    {
      std::lock_guard lk(mu_);
      ++io_running_;
    }
    io_threads_.emplace_back([this] {
      for (;;) {
        try {
          io_->run();
          break;
        } catch (...) {
          // An operation threw; the guarded handler it held has told its connection, and the
          // loop carries on for the others.
        }
      }
      std::lock_guard lk(mu_);
      --io_running_;
      cv_.notify_all();
    });
  }
}

Context ServerCore::ServerContext() const {
  std::lock_guard lk(mu_);
  return server_ctx_;
}

Result<std::shared_ptr<ServerCore::Acceptor>> ServerCore::adopt(Listener& l, int* port) {
  if (!l.impl_ || !l.impl_->acceptor.is_open()) return Fail("http server: listener is not open");
  auto a = std::make_shared<Acceptor>(*io_);
  auto protocol = l.impl_->endpoint.protocol();
  ErrorCode ec;
  auto fd = l.impl_->acceptor.release(ec);
  if (ec == asio::error::operation_not_supported) {
    // A system that cannot move a socket to another completion port (Windows before 8.1, and
    // Wine): the listener's socket is closed and its address bound again by the server's own.
    ErrorCode ignored;
    l.impl_->acceptor.close(ignored);
    ec = OpenAndBind(a->acceptor, l.impl_->endpoint, l.impl_->dual_stack);
    if (ec) return Fail(ErrorFrom("http server: take listener", ec));
    *port = l.impl_->endpoint.port();
    return a;
  }
  if (ec) return Fail(ErrorFrom("http server: take listener", ec));
  a->acceptor.assign(protocol, fd, ec);
  if (ec) {
    // Back to the listener, which closes it.
    ErrorCode ignored;
    l.impl_->acceptor.assign(protocol, fd, ignored);
    return Fail(ErrorFrom("http server: take listener", ec));
  }
  *port = l.impl_->endpoint.port();
  return a;
}

Status ServerCore::Start(Listener& l) {
  std::lock_guard life(lifecycle_mu_);
  if (running_) return Fail("http server: already running");
  try {
    startIo();
    int port = 0;
    auto a = adopt(l, &port);
    if (!a) return Fail(a.error());
    {
      std::lock_guard lk(mu_);
      auto [ctx, cancel] = WithCancel(Context::Background());
      server_ctx_ = ctx;
      cancel_server_ = std::move(cancel);
      stopping_ = false;
      acceptors_ = {*a};
    }
    port_ = port;
    running_ = true;
    if (opts_.memory_check_every.count() > 0) {
      rss_floor_ = platform::ResidentBytes();
      asio::post(release_timer_->get_executor(), [this] { armMemoryCheck(); });
    }
    asio::post((*a)->acceptor.get_executor(), [this, a = *a] { acceptNext(a); });
  } catch (const std::exception& e) {
    return Fail(std::string("http server: ") + e.what());
  }
  return Ok();
}

Status ServerCore::Swap(Listener& l) {
  std::lock_guard life(lifecycle_mu_);
  if (!running_) return Fail("http server: not running");
  try {
    int port = 0;
    auto a = adopt(l, &port);
    if (!a) return Fail(a.error());
    std::vector<std::shared_ptr<Acceptor>> old;
    {
      std::lock_guard lk(mu_);
      old.swap(acceptors_);
      acceptors_.push_back(*a);
    }
    // The new socket listens already (connections wait in its backlog), so closing the old one
    // after this leaves no moment without a port.
    asio::post((*a)->acceptor.get_executor(), [this, a = *a] { acceptNext(a); });
    port_ = port;
    for (auto& o : old) closeAcceptor(o);
  } catch (const std::exception& e) {
    return Fail(std::string("http server: ") + e.what());
  }
  return Ok();
}

void ServerCore::acceptNext(const std::shared_ptr<Acceptor>& a) {
  if (!a->acceptor.is_open()) return;
  a->acceptor.async_accept(asio::make_strand(*io_), [this, a](ErrorCode ec, tcp::socket socket) {
    try {
      onAccepted(a, ec, std::move(socket));
    } catch (...) {
      // Only allocation fails here: that connection is dropped, the next one is taken.
      acceptNext(a);
    }
  });
}

void ServerCore::onAccepted(const std::shared_ptr<Acceptor>& a, ErrorCode ec, tcp::socket socket) {
  if (!a->acceptor.is_open()) return;
  if (!ec) {
    a->backoff = 0ms;
    addConnection(std::move(socket));
    return acceptNext(a);
  }
  if (descriptorsRanOut(ec)) outOfDescriptors();
  // Out of descriptors and the like: try again shortly instead of spinning.
  a->backoff =
      std::clamp<std::chrono::milliseconds>(a->backoff * 2, kFirstBackoff, kLongestBackoff);
  a->retry.expires_after(a->backoff);
  a->retry.async_wait([this, a](ErrorCode wait_ec) {
    if (!wait_ec) acceptNext(a);
  });
}

std::shared_ptr<Connection> ServerCore::victimLocked(const std::string* address) const {
  // Closing ones first, then idle ones, then those still sending a request; among those, the
  // ones of the address that holds the most connections; the oldest first.
  std::shared_ptr<Connection> best;
  std::tuple<int, long, Clock::time_point> best_key;
  for (const auto& [id, c] : conns_) {
    if (!c->Waiting() || c->Evicted()) continue;
    if (address != nullptr && c->Address() != *address) continue;
    auto phase = c->CurrentPhase();
    int rank = phase == Connection::Phase::kClosing     ? 0
               : phase == Connection::Phase::kKeepAlive ? 1
                                                        : 2;
    auto it = per_address_.find(c->Address());
    long crowd = it == per_address_.end() ? 0 : -static_cast<long>(it->second);
    std::tuple<int, long, Clock::time_point> key{rank, crowd, c->PhaseSince()};
    if (!best || key < best_key) {
      best = c;
      best_key = key;
    }
  }
  return best;
}

void ServerCore::addConnection(tcp::socket socket) {
  ErrorCode ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  // Replies and WebSocket messages leave in whole writes already; waiting for the peer's
  // acknowledgement before sending the next small one only adds delay.
  socket.set_option(tcp::no_delay(true), ec);
  // A tunnel relay of this process dials from this machine, but brings a visitor from elsewhere:
  // such connections never share the buckets of this machine's own addresses.
  const bool via_tunnel = platform::IsTunnelRelayPort(remote.port());
  std::string address = via_tunnel ? std::string(kTunnelBucket) : AddressText(remote);
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    if (ceiling_ < opts_.max_connections && Clock::now() >= ceiling_until_) {
      ceiling_ = opts_.max_connections;
    }
    auto count = per_address_.find(address);
    size_t from_address = count == per_address_.end() ? 0 : count->second;
    std::shared_ptr<Connection> victim;
    if (from_address >= opts_.max_connections_per_address) {
      victim = victimLocked(&address);
      if (!victim) return;  // every one of them is busy: this one is refused
    } else if (conns_.size() >= ceiling_) {
      victim = victimLocked(nullptr);
      if (!victim) return;
    }
    if (victim) victim->Evict();
    auto id = next_id_++;
    conn = std::make_shared<Connection>(io_, *this, std::move(socket), EndpointText(remote),
                                        address, via_tunnel, id);
    conns_.emplace(id, conn);
    ++per_address_[address];
  }
  conn->Start();
}

void ServerCore::outOfDescriptors() {
  std::lock_guard lk(mu_);
  size_t live = conns_.size();
  ceiling_ = std::max(kCeilingFloor, live > kDescriptorReserve ? live - kDescriptorReserve : 0);
  ceiling_until_ = Clock::now() + kCeilingHold;
  // Descriptors come back as the waiting connections beyond the new cap close.
  size_t evicted = 0;
  while (live - evicted > ceiling_) {
    auto victim = victimLocked(nullptr);
    if (!victim) break;
    victim->Evict();
    ++evicted;
  }
}

void ServerCore::Remove(std::uint64_t id) {
  std::shared_ptr<Connection> gone;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    gone = std::move(it->second);
    conns_.erase(it);
    if (auto count = per_address_.find(gone->Address()); count != per_address_.end()) {
      if (--count->second == 0) per_address_.erase(count);
    }
    cv_.notify_all();
  }
}

bool ServerCore::ReserveBodyMemory(std::size_t n) {
  std::size_t now = body_memory_.fetch_add(n) + n;
  if (now <= opts_.max_body_memory) return true;
  body_memory_.fetch_sub(n);
  return false;
}

void ServerCore::ReleaseBodyMemory(std::size_t n) { body_memory_.fetch_sub(n); }

void ServerCore::armMemoryCheck() {
  auto wait = opts_.memory_check_every * (1 << check_backoff_.load());
  release_timer_->expires_after(wait);
  release_timer_->async_wait([this](ErrorCode ec) {
    if (ec) return;  // cancelled: the server stops or goes
    std::size_t rss = platform::ResidentBytes();
    // Only once the growth has stopped: walking the heap while a burst still allocates holds
    // up every thread that allocates.
    bool settled = rss <= rss_last_check_;
    rss_last_check_ = rss;
    if (settled && rss >= rss_floor_.load() + kHandBackAbove && !releasing_.exchange(true)) {
      // On a worker: a heap of many small free blocks takes a while to walk.
      pool_.Post([this, rss] {
        platform::ReleaseFreeMemory();
        std::size_t after = platform::ResidentBytes();
        // Little came back: the memory is in use (a burst still running), so look again less
        // often rather than walk the heap every tick.
        bool little = rss - std::min(rss, after) < (rss - std::min(rss, rss_floor_.load())) / 2;
        check_backoff_ = little ? std::min(check_backoff_.load() + 1, kMostCheckBackoff) : 0;
        rss_floor_ = std::min(rss_floor_.load(), after);
        releasing_ = false;
      });
    }
    if (running_) armMemoryCheck();
  });
}

void ServerCore::closeAcceptor(const std::shared_ptr<Acceptor>& a) {
  Await(a->acceptor.get_executor(), [&](Completion done) {
    ErrorCode ec;
    a->acceptor.close(ec);
    a->retry.cancel();
    done(ec);
  });
}

std::vector<std::shared_ptr<Connection>> ServerCore::connectionsLocked() const {
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve(conns_.size());
  for (const auto& [id, c] : conns_) out.push_back(c);
  return out;
}

void ServerCore::Shutdown(std::chrono::milliseconds grace) {
  std::lock_guard life(lifecycle_mu_);
  if (!running_) return;
  auto deadline = Clock::now() + grace;
  std::vector<std::shared_ptr<Acceptor>> acceptors;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    // No connection is added once stopping_ is set, so the list below is complete.
    std::lock_guard lk(mu_);
    stopping_ = true;
    acceptors.swap(acceptors_);
    conns = connectionsLocked();
  }
  for (auto& a : acceptors) closeAcceptor(a);
  for (auto& c : conns) c->BeginShutdown();
  conns.clear();
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return conns_.empty(); });
  // The grace is over: every handler is told to end and every connection goes. A handler
  // that does not listen keeps its worker, not this call.
  conns = connectionsLocked();
  lk.unlock();
  cancel_server_();
  for (auto& c : conns) c->ForceClose();
  running_ = false;
  port_ = 0;
  Await(release_timer_->get_executor(), [&](Completion done) {
    release_timer_->cancel();
    done({});
  });
}

}  // namespace detail

HttpServer::HttpServer(Router router, Options opts)
    : core_(std::make_unique<detail::ServerCore>(std::move(router), std::move(opts))) {}

HttpServer::HttpServer(Router router) : HttpServer(std::move(router), Options{}) {}

HttpServer::~HttpServer() = default;

Status HttpServer::Start(Listener l) { return core_->Start(l); }

Status HttpServer::SwapListener(Listener l) { return core_->Swap(l); }

void HttpServer::Shutdown(std::chrono::milliseconds grace) { core_->Shutdown(grace); }

bool HttpServer::Running() const { return core_->Running(); }

int HttpServer::Port() const { return core_->Port(); }

}  // namespace kv::net
