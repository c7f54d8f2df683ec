// The UDP half of the adapter: the router that admits a player's source by its authenticated
// STUN Binding request and forwards its datagrams to BDS, one reply relay per negotiation, and
// the report and expiry pass. Reads wait for readiness and then take every datagram into the
// one shared buffer; a send waits (up to its deadline) only when the socket is full, and the
// loop that made it waits with it.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "tunnel/nethernet/adapter_impl.h"
#include "tunnel/nethernet/ip.h"
#include "tunnel/nethernet/stun.h"

namespace kv::tunnel::nethernet {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using error_code = boost::system::error_code;

namespace {

// Datagrams one loop takes before it lets other work of the strand run.
constexpr int kRouterBatch = 64;

// Sends a datagram the socket could not take at once, giving up after `deadline`; only this
// send is cancelled then.
void routerSendLater(const asio::any_io_executor& ex, udp::socket& sock,
                     std::shared_ptr<std::string> data, const udp::endpoint& to,
                     std::chrono::milliseconds deadline,
                     std::function<void(const error_code&)> done) {
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto signal = std::make_shared<asio::cancellation_signal>();
  timer->expires_after(deadline);
  timer->async_wait([signal](const error_code& ec) {
    if (!ec) signal->emit(asio::cancellation_type::total);
  });
  sock.async_send_to(
      asio::buffer(*data), to,
      asio::bind_cancellation_slot(signal->slot(), [timer, signal, data, done = std::move(done)](
                                                       const error_code& ec, std::size_t) {
        timer->cancel();
        done(ec);
      }));
}

}  // namespace

void NetherNetAdapter::Impl::routerWait() {
  if (closed) return;
  auto self = shared_from_this();
  router.async_wait(udp::socket::wait_read, [self](const error_code& ec) {
    if (self->closed) return;
    if (ec) {
      self->log("[NetherNet] UDP router stopped. Restart the tunnel.");
      return;
    }
    self->routerRead();
  });
}

void NetherNetAdapter::Impl::routerRead() {
  for (int i = 0; i < kRouterBatch; ++i) {
    if (closed) return;
    udp::endpoint from;
    error_code ec;
    std::size_t n = router.receive_from(asio::buffer(dgram.get(), kDatagramMax), from, 0, ec);
    if (ec == asio::error::would_block) return routerWait();
    if (ec) {
      if (closed || ctx.Done()) return;
      if (netherNetConnectionReset(ec)) continue;
      log("[NetherNet] UDP router stopped. Restart the tunnel.");
      return;
    }
    if (n == 0) continue;
    if (!routeDatagram(n, from)) return;
  }
  asio::post(strand, [self = shared_from_this()] { self->routerRead(); });
}

bool NetherNetAdapter::Impl::routeDatagram(std::size_t size, const udp::endpoint& from) {
  std::string_view d(dgram.get(), size);
  const bool stun = StunShaped(d);
  const std::string key = SourceKey(from);
  NegotiationPtr current;
  if (auto it = sessions.find(key); it != sessions.end()) current = it->second;
  NegotiationPtr target = current;
  bool associated = false, rebound = false;
  if (stun) {
    if (std::string ufrag = NetherNetServerUfrag(d); !ufrag.empty()) {
      auto it = bindings.find(ufrag);
      if (it == bindings.end()) {
        ++unknown_stun;
        return true;
      }
      NegotiationPtr found = it->second;
      if (!AuthenticateNetherNetSTUN(d, found->binding)) {
        ++invalid_stun;
        return true;
      }
      if (found != current) {
        if (current) {
          removeNegotiation(current);  // this source now belongs to another join
        } else if (!found->source && sessions.size() >= opts.max_sessions) {
          return true;
        }
        if (found->source) {
          rebound = true;
          if (auto old = sessions.find(SourceKey(*found->source));
              old != sessions.end() && old->second == found) {
            sessions.erase(old);
          }
        }
        found->source = from;
        sessions[key] = found;
        associated = true;
      }
      target = found;
    }
  }
  if (!target) {
    ++unassociated;
    return true;
  }
  target->last_active = now();
  if (!stun) ++target->incoming;
  if (associated) {
    log(fmt::format("[NetherNet] Negotiation #{}: authenticated UDP{}.", target->id,
                    rebound ? " (source rebound; backend socket preserved)" : " established"));
  }
  error_code ec;
  target->socket->send_to(asio::buffer(d), target->binding.target, 0, ec);
  if (ec == asio::error::would_block) {
    auto self = shared_from_this();
    routerSendLater(strand, *target->socket, std::make_shared<std::string>(d),
                    target->binding.target, opts.send_deadline,
                    [self, target](const error_code& ec) {
                      if (ec) self->removeNegotiation(target);
                      self->routerRead();
                    });
    return false;
  }
  if (ec) removeNegotiation(target);
  return true;
}

void NetherNetAdapter::Impl::relayWait(const NegotiationPtr& n) {
  if (n->removed) return;
  auto self = shared_from_this();
  n->socket->async_wait(udp::socket::wait_read, [self, n](const error_code& ec) {
    if (ec || n->removed) return self->removeNegotiation(n);
    self->relayRead(n);
  });
}

void NetherNetAdapter::Impl::relayRead(const NegotiationPtr& n) {
  for (int i = 0; i < kRouterBatch; ++i) {
    if (n->removed) return;
    udp::endpoint from;
    error_code ec;
    std::size_t size =
        n->socket->receive_from(asio::buffer(dgram.get(), kDatagramMax), from, 0, ec);
    if (ec == asio::error::would_block) return relayWait(n);
    if (ec) return removeNegotiation(n);
    if (size == 0) continue;
    const udp::endpoint& bds = n->binding.target;
    if (from.port() != bds.port() || !SameIP(from.address(), bds.address())) continue;
    if (closed || !n->source) continue;
    if (auto it = sessions.find(SourceKey(*n->source)); it == sessions.end() || it->second != n) {
      continue;
    }
    std::string_view d(dgram.get(), size);
    n->last_active = now();
    if (!StunShaped(d)) ++n->outgoing;
    router.send_to(asio::buffer(d), *n->source, 0, ec);
    if (ec == asio::error::would_block) {
      auto self = shared_from_this();
      routerSendLater(strand, router, std::make_shared<std::string>(d), *n->source,
                      opts.send_deadline, [self, n](const error_code& ec) {
                        if (!ec || (!self->ctx.Done() && netherNetConnectionReset(ec))) {
                          return self->relayWait(n);
                        }
                        self->removeNegotiation(n);
                      });
      return;
    }
    if (ec && (ctx.Done() || !netherNetConnectionReset(ec))) return removeNegotiation(n);
  }
  asio::post(strand, [self = shared_from_this(), n] { self->relayRead(n); });
}

void NetherNetAdapter::Impl::removeNegotiation(const NegotiationPtr& n) {
  if (auto it = bindings.find(n->binding.server_ufrag); it != bindings.end() && it->second == n) {
    bindings.erase(it);
  }
  if (n->source) {
    if (auto it = sessions.find(SourceKey(*n->source)); it != sessions.end() && it->second == n) {
      sessions.erase(it);
    }
  }
  if (n->socket) closeSocket(*n->socket);
  n->removed = true;
}

long NetherNetAdapter::Impl::evictUnauthenticated(long count) {
  const SteadyTime t = now();
  std::vector<NegotiationPtr> idle;
  for (const auto& [ufrag, n] : bindings) {
    if (!n->source && t - n->last_active >= opts.unauthenticated_grace) idle.push_back(n);
  }
  std::sort(idle.begin(), idle.end(),
            [](const auto& a, const auto& b) { return a->last_active < b->last_active; });
  long gone = 0;
  for (const auto& n : idle) {
    if (gone >= count) break;
    removeNegotiation(n);
    // One line per burst; the report of the interval counts them all.
    if (evicted++ == 0) {
      log(fmt::format(
          "[NetherNet] Negotiation #{}: closed for a new join; the player never authenticated.",
          n->id));
    }
    ++gone;
  }
  return gone;
}

void NetherNetAdapter::Impl::armClean() {
  if (closed) return;
  clean_timer.expires_after(opts.clean_interval);
  auto self = shared_from_this();
  clean_timer.async_wait([self](const error_code& ec) {
    if (ec || self->closed) return;
    self->cleanTick();
    self->armClean();
  });
}

void NetherNetAdapter::Impl::cleanTick() {
  const SteadyTime t = now();
  std::vector<NegotiationPtr> all;
  all.reserve(bindings.size());
  for (const auto& [ufrag, n] : bindings) all.push_back(n);
  std::vector<std::string> notes;
  for (const auto& n : all) {
    auto idle = t - n->last_active;
    if (idle > opts.expire_after || (!n->source && idle > opts.unauthenticated_expire)) {
      removeNegotiation(n);
      notes.push_back(fmt::format(
          "[NetherNet] Negotiation #{}: expired; authenticated={}, data in/out={}/{} packets.",
          n->id, n->source.has_value(), n->incoming, n->outgoing));
    } else if (idle >= opts.warn_after && !n->source && !n->warned) {
      n->warned = true;
      notes.push_back(fmt::format(
          "[NetherNet] Negotiation #{}: signaling succeeded but no authenticated UDP reached the "
          "adapter yet.",
          n->id));
    } else if (n->source) {
      notes.push_back(
          fmt::format("[NetherNet] Negotiation #{}: data in/out={}/{} packets (STUN "
                      "excluded).",
                      n->id, n->incoming, n->outgoing));
    }
  }
  if (unknown_stun != 0 || invalid_stun != 0 || unassociated != 0) {
    notes.push_back(fmt::format(
        "[NetherNet] Rejected UDP in last interval: unknown ICE={}, invalid integrity={}, "
        "unassociated={}.",
        unknown_stun, invalid_stun, unassociated));
  }
  unknown_stun = invalid_stun = unassociated = 0;
  if (evicted != 0) {
    notes.push_back(fmt::format(
        "[NetherNet] Closed for new joins in last interval: {} negotiations without "
        "authenticated UDP.",
        evicted));
    evicted = 0;
  }
  bds->ExpireIdle(std::chrono::steady_clock::now());
  for (const auto& line : notes) log(line);
}

}  // namespace kv::tunnel::nethernet
