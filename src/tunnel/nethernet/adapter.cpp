#include "tunnel/nethernet/adapter.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <future>

#include "base/strings.h"
#include "net/ip.h"
#include "platform/netif.h"
#include "tunnel/nethernet/adapter_impl.h"
#include "tunnel/nethernet/ip.h"

namespace kv::tunnel::nethernet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using error_code = boost::system::error_code;

namespace {

constexpr std::string_view kAdapterNeedsEndpoints =
    "NetherNet requires an explicit reachable BDS endpoint and public ingress resolver";
constexpr std::string_view kAdapterNeedsPublic =
    "NetherNet requires the tunnel's public connection_host and remote_port";
constexpr std::string_view kAdapterUnresolved = "NetherNet public ingress could not be resolved";

// Runs `fn` on the adapter's strand and waits for it, unless this thread runs the I/O
// context already (then it only queues it) or nothing runs the context any more.
void onStrandAndWait(NetherNetAdapter::Impl& impl, const std::function<void()>& fn) {
  if (impl.strand.running_in_this_thread() || impl.io.stopped()) {
    fn();
    return;
  }
  if (impl.io.get_executor().running_in_this_thread()) {
    asio::post(impl.strand, fn);
    return;
  }
  std::promise<void> done;
  asio::post(impl.strand, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

std::string SourceKey(const udp::endpoint& ep) {
  return IPText(ep.address()) + ":" + std::to_string(ep.port());
}

NetherNetAdapter::Impl::Impl(asio::io_context& io_ctx, tcp::endpoint be, Advertise adv,
                             AdapterLog lg, AdapterOptions o)
    : io(io_ctx),
      strand(asio::make_strand(io)),
      backend(std::move(be)),
      advertise(std::move(adv)),
      log(std::move(lg)),
      opts(std::move(o)),
      acceptor(strand),
      router(strand),
      accept_retry(strand),
      clean_timer(strand),
      dgram(new char[kDatagramMax]) {
  auto [c, cf] = WithCancel(Context::Background());
  ctx = c;
  cancel = std::move(cf);
  bds = std::make_unique<BdsClient>(strand, backend, opts.bds,
                                    [s = sockets](int d) { s->fetch_add(d); });
}

void NetherNetAdapter::Impl::closeSocket(tcp::socket& s) {
  if (!s.is_open()) return;
  error_code ec;
  s.close(ec);
  tally(-1);
}

void NetherNetAdapter::Impl::closeSocket(udp::socket& s) {
  if (!s.is_open()) return;
  error_code ec;
  s.close(ec);
  tally(-1);
}

void NetherNetAdapter::Impl::configureUDP(udp::socket& s) {
  error_code ec;
  s.set_option(asio::socket_base::receive_buffer_size(opts.udp_buffer), ec);
  s.set_option(asio::socket_base::send_buffer_size(opts.udp_buffer), ec);
  // Reads and sends never wait: the loops wait for readiness and fall back to an
  // asynchronous send only when the socket is full.
  s.non_blocking(true, ec);
}

Status NetherNetAdapter::Impl::open() {
  error_code ec;
  tcp::endpoint listen_at(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(listen_at.protocol(), ec);
  if (!ec) {
    tally(+1);
    acceptor.bind(listen_at, ec);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (acceptor.is_open()) {
      acceptor.close(ec);
      tally(-1);
    }
    return Fail(Error("NetherNet signaling listener: " + ec.message()));
  }
  udp::endpoint udp_at(asio::ip::make_address_v4("127.0.0.1"), 0);
  router.open(udp_at.protocol(), ec);
  if (!ec) {
    tally(+1);
    router.bind(udp_at, ec);
  }
  if (ec) {
    std::string why = ec.message();
    closeSocket(router);
    acceptor.close(ec);
    tally(-1);
    return Fail(Error("NetherNet UDP router: " + why));
  }
  configureUDP(router);
  if (IsLoopbackIP(backend.address())) {
    local_addresses = {"127.0.0.1", "::1"};
    if (auto ifs = platform::ListInterfaces()) {
      for (const auto& i : *ifs) {
        for (const auto& a : i.addrs) {
          if (auto ip = ParseIP(a.ip)) local_addresses.insert(IPText(*ip));
        }
      }
    }
  }
  return Ok();
}

void NetherNetAdapter::Impl::start() {
  auto self = shared_from_this();
  asio::post(strand, [self] {
    self->acceptNext();
    self->routerWait();
    self->armClean();
  });
  log("[NetherNet] Adapter started; one public UDP port, dynamic internal routing.");
}

void NetherNetAdapter::Impl::acceptNext() {
  if (closed) return;
  auto self = shared_from_this();
  acceptor.async_accept(strand, [self](const error_code& ec, tcp::socket sock) {
    self->onAccept(ec, std::move(sock));
  });
}

void NetherNetAdapter::Impl::onAccept(const error_code& ec, tcp::socket sock) {
  if (closed) {
    if (sock.is_open()) {
      error_code ignored;
      sock.close(ignored);
    }
    return;
  }
  if (ec) {
    if (ec == asio::error::connection_aborted) return acceptNext();
    // Out of descriptors or buffers: the listener still works, so try again shortly rather
    // than leaving signalling dead.
    if (ec == asio::error::no_descriptors ||
        ec == boost::system::errc::too_many_files_open_in_system ||
        ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      if (!accept_short_noted) {
        accept_short_noted = true;
        log("[NetherNet] Too few free file descriptors to accept signaling connections; "
            "retrying.");
      }
      auto self = shared_from_this();
      accept_retry.expires_after(std::chrono::milliseconds(100));
      accept_retry.async_wait([self](const error_code& e) {
        if (!e) self->acceptNext();
      });
      return;
    }
    return;  // the listener failed: signalling ends here
  }
  tally(+1);
  accept_short_noted = false;
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  if (clients.size() >= opts.max_clients) {
    closeSocket(sock);
  } else {
    startSignal(std::move(sock));
  }
  acceptNext();
}

Result<std::unique_ptr<udp::socket>> NetherNetAdapter::Impl::reserveBridge() {
  const udp::endpoint toward(backend.address(), backend.port());
  error_code ec;
  asio::ip::address local;
  {
    udp::socket probe(strand);
    probe.open(toward.protocol(), ec);
    if (ec) return Fail(NetherNetIOError(ec));
    tally(+1);
    probe.connect(toward, ec);
    if (!ec) local = probe.local_endpoint(ec).address();
    closeSocket(probe);
    if (ec) return Fail(NetherNetIOError(ec));
  }
  auto bridge = std::make_unique<udp::socket>(strand);
  bridge->open(toward.protocol(), ec);
  if (ec) return Fail(NetherNetIOError(ec));
  tally(+1);
  bridge->bind(udp::endpoint(local, 0), ec);
  if (ec) {
    closeSocket(*bridge);
    return Fail(NetherNetIOError(ec));
  }
  configureUDP(*bridge);
  return bridge;
}

void NetherNetAdapter::Impl::closeOnStrand() {
  if (closed) return;
  closed = true;
  cancel();
  for (auto& [ufrag, n] : bindings) {
    n->removed = true;
    if (n->socket) closeSocket(*n->socket);
  }
  for (auto& [src, n] : sessions) {
    n->removed = true;
    if (n->socket) closeSocket(*n->socket);
  }
  auto open_clients = std::move(clients);
  clients.clear();
  for (auto& [key, s] : open_clients) {
    BdsClient::Cancel(s->exchange);
    if (s->bridge) closeSocket(*s->bridge);
    closeSocket(s->sock);
  }
  bindings.clear();
  sessions.clear();
  if (acceptor.is_open()) {
    error_code ec;
    acceptor.close(ec);
    tally(-1);
  }
  closeSocket(router);
  accept_retry.cancel();
  clean_timer.cancel();
  bds->CloseIdle();
  log("[NetherNet] Adapter stopped; sessions released.");
}

AdapterStats NetherNetAdapter::Impl::stats() const {
  return AdapterStats{.clients = clients.size(),
                      .negotiations = bindings.size(),
                      .sessions = sessions.size(),
                      .idle_backend = bds->Idle(),
                      .open_sockets = sockets->load(),
                      .unknown_stun = unknown_stun,
                      .invalid_stun = invalid_stun,
                      .unassociated = unassociated,
                      .closed = closed};
}

NetherNetAdapter::~NetherNetAdapter() { Close(); }

void NetherNetAdapter::Close() {
  auto impl = impl_;
  onStrandAndWait(*impl, [impl] { impl->closeOnStrand(); });
}

AdapterStats NetherNetAdapter::Stats() const {
  AdapterStats out;
  auto impl = impl_;
  onStrandAndWait(*impl, [&out, impl] { out = impl->stats(); });
  return out;
}

Result<std::unique_ptr<NetherNetAdapter>> NewNetherNetAdapter(asio::io_context& io,
                                                              std::optional<tcp::endpoint> backend,
                                                              Advertise advertise, AdapterLog log,
                                                              AdapterOptions opts) {
  if (!backend || IsUnspecifiedIP(backend->address()) || backend->port() == 0 || !advertise) {
    return Fail(std::string(kAdapterNeedsEndpoints));
  }
  if (!log) log = [](const std::string&) {};
  tcp::endpoint be = *backend;
  if (auto u = net::Unmapped(be.address()); u.is_v4()) be.address(u);
  auto impl = std::make_shared<NetherNetAdapter::Impl>(io, be, std::move(advertise), std::move(log),
                                                       std::move(opts));
  if (auto st = impl->open(); !st) return Fail(st.error());
  int tcp_port = impl->acceptor.local_endpoint().port();
  int udp_port = impl->router.local_endpoint().port();
  impl->start();
  return std::unique_ptr<NetherNetAdapter>(new NetherNetAdapter(impl, tcp_port, udp_port));
}

// Public address resolution.

namespace {

Result<udp::endpoint> pickPublic(const udp::resolver::results_type& results, int port) {
  std::optional<asio::ip::address> chosen;
  for (const auto& r : results) {
    if (IsIPv4(r.endpoint().address())) {
      chosen = net::Unmapped(r.endpoint().address());
      break;
    }
  }
  if (!chosen && !results.empty()) chosen = results.begin()->endpoint().address();
  if (!chosen || IsLoopbackIP(*chosen) || IsUnspecifiedIP(*chosen)) {
    return Fail(std::string(kAdapterUnresolved));
  }
  return udp::endpoint(*chosen, static_cast<unsigned short>(port));
}

struct ResolveOp {
  explicit ResolveOp(const asio::any_io_executor& ex) : resolver(ex) {}
  udp::resolver resolver;
  Context ctx = Context::Background();
  std::uint64_t hook = 0;
};

}  // namespace

void AsyncResolveNetherNetPublic(asio::any_io_executor ex, const Context& ctx, std::string host,
                                 int port, PublicDone done) {
  std::string h(base::TrimSpace(host));
  if (h.empty() || port < 1 || port > 65535) {
    asio::post(ex, [done] { done(Fail(std::string(kAdapterNeedsPublic))); });
    return;
  }
  if (ctx.Done()) {
    asio::post(ex, [done] { done(Fail(std::string(kAdapterUnresolved))); });
    return;
  }
  auto op = std::make_shared<ResolveOp>(ex);
  op->ctx = ctx;
  std::weak_ptr<ResolveOp> weak = op;
  op->hook = ctx.OnCancel([weak] {
    if (auto o = weak.lock()) {
      asio::post(o->resolver.get_executor(), [o] { o->resolver.cancel(); });
    }
  });
  op->resolver.async_resolve(
      h, "", [op, port, done](const error_code& ec, const udp::resolver::results_type& results) {
        op->ctx.RemoveOnCancel(op->hook);
        if (ec || op->ctx.Done()) return done(Fail(std::string(kAdapterUnresolved)));
        done(pickPublic(results, port));
      });
}

Result<udp::endpoint> ResolveNetherNetPublic(const Context& ctx, std::string_view host, int port) {
  asio::io_context io;
  std::optional<Result<udp::endpoint>> out;
  auto [c, cancel_lookup] = WithCancel(ctx);
  AsyncResolveNetherNetPublic(io.get_executor(), c, std::string(host), port,
                              [&out](Result<udp::endpoint> r) { out = std::move(r); });
  while (!out) {
    io.run_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
    if (ctx.Done()) cancel_lookup();
  }
  return std::move(*out);
}

Advertise ResolvingAdvertise(asio::any_io_executor ex,
                             std::function<std::pair<std::string, int>()> current) {
  return [ex, current = std::move(current)](const Context& ctx, PublicDone done) {
    auto [host, port] = current();
    AsyncResolveNetherNetPublic(ex, ctx, host, port, std::move(done));
  };
}

}  // namespace kv::tunnel::nethernet
