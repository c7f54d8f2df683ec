// The NetherNet single-port adapter of one Bedrock tunnel. The tunnel relays every remote
// player's TCP connection to the adapter's loopback HTTP listener and every remote player's
// UDP datagrams to its loopback UDP socket. The signalling proxy passes the two join requests
// on to BDS, shows BDS a private bridge socket as the player's only candidate and the player
// the tunnel's public address as BDS's only candidate, and records the negotiation; the UDP
// router then admits a player's source by its authenticated STUN Binding request and relays
// its datagrams to BDS through the bridge socket and back.
//
// Everything runs as completion handlers on one strand of the caller's I/O context: there is
// no thread per connection or negotiation. Signalling connections (32), negotiations (2,048)
// and authenticated sources (1,024) are capped, and every socket is closed on every way out.
// New, the ports, Close and Stats may be called from any thread; Close and Stats wait for the
// strand unless called from an I/O thread of the context, so the caller must not hold a lock
// that the log function takes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "tunnel/nethernet/bds_client.h"
#include "tunnel/nethernet/descriptors.h"

namespace kv::tunnel::nethernet {

using PublicDone = std::function<void(Result<boost::asio::ip::udp::endpoint>)>;
// Resolves the tunnel's current public ingress. Calls `done` once, from any thread; `ctx` ends
// when the answer is no longer wanted.
using Advertise = std::function<void(const Context& ctx, PublicDone done)>;
// Receives every adapter line ("[NetherNet] ..."); called from the I/O threads.
using AdapterLog = std::function<void(const std::string&)>;

// The product's times and caps; tests shorten the times, lower the caps and set the clock.
struct AdapterOptions {
  using ms = std::chrono::milliseconds;
  ms client_deadline{20'000};  // one signalling connection, request to response
  ms failure_write{1'000};     // writing a failure response
  ms send_deadline{3'000};     // one datagram toward BDS or the player
  ms clean_interval{15'000};   // report and expiry pass
  ms expire_after{120'000};    // idle negotiations go
  ms warn_after{15'000};       // a negotiation still without authenticated UDP is reported
  // A negotiation whose player never passed its STUN check holds a bridge socket for nothing:
  // it goes after this, and once this old it gives way to a new join when descriptors are short.
  ms unauthenticated_expire{30'000};
  ms unauthenticated_grace{5'000};
  std::size_t max_clients = 32;
  std::size_t max_negotiations = 2'048;
  std::size_t max_sessions = 1'024;
  BdsClient::Options bds;
  int udp_buffer = 262'144;
  // Negotiation times (activity, idle, expiry).
  std::shared_ptr<const base::Clock> clock = base::SystemClock();
  // Descriptors this process may still open; a new negotiation needs `min_free_descriptors`
  // (the tunnel factory sets the reserve its relays leave to the rest of the program, so that
  // bridge sockets count against it too).
  std::function<std::optional<long>()> free_descriptors = FreeDescriptors;
  long min_free_descriptors = 64;
};

// What the adapter holds now.
struct AdapterStats {
  std::size_t clients = 0;       // open signalling connections
  std::size_t negotiations = 0;  // recorded
  std::size_t sessions = 0;      // authenticated sources
  std::size_t idle_backend = 0;  // pooled connections to BDS
  long open_sockets = 0;         // every socket the adapter opened and has not closed
  std::uint64_t unknown_stun = 0, invalid_stun = 0, unassociated = 0;  // this report interval
  bool closed = false;
};

class NetherNetAdapter {
 public:
  ~NetherNetAdapter();  // closes
  NetherNetAdapter(const NetherNetAdapter&) = delete;
  NetherNetAdapter& operator=(const NetherNetAdapter&) = delete;

  int TCPPort() const { return tcp_port_; }
  int UDPPort() const { return udp_port_; }
  // Stops everything; idempotent.
  void Close();
  AdapterStats Stats() const;

  struct Impl;

 private:
  friend Result<std::unique_ptr<NetherNetAdapter>> NewNetherNetAdapter(
      boost::asio::io_context&, std::optional<boost::asio::ip::tcp::endpoint>, Advertise,
      AdapterLog, AdapterOptions);
  explicit NetherNetAdapter(std::shared_ptr<Impl> impl, int tcp_port, int udp_port)
      : impl_(std::move(impl)), tcp_port_(tcp_port), udp_port_(udp_port) {}
  std::shared_ptr<Impl> impl_;
  int tcp_port_;
  int udp_port_;
};

// Builds and starts an adapter for BDS's signalling endpoint `backend` (an explicit address
// with a port). `io` must outlive the adapter and run until it is closed.
Result<std::unique_ptr<NetherNetAdapter>> NewNetherNetAdapter(
    boost::asio::io_context& io, std::optional<boost::asio::ip::tcp::endpoint> backend,
    Advertise advertise, AdapterLog log, AdapterOptions opts = {});

// The tunnel's public ingress as one UDP address: the first IPv4 address of `host`, else its
// first address, never loopback or unspecified.
void AsyncResolveNetherNetPublic(boost::asio::any_io_executor ex, const Context& ctx,
                                 std::string host, int port, PublicDone done);
Result<boost::asio::ip::udp::endpoint> ResolveNetherNetPublic(const Context& ctx,
                                                              std::string_view host, int port);
// An Advertise that resolves whatever `current` says the public host and port are now.
Advertise ResolvingAdvertise(boost::asio::any_io_executor ex,
                             std::function<std::pair<std::string, int>()> current);

}  // namespace kv::tunnel::nethernet
