// Inside the NetherNet adapter: the state on its strand and the records of one signalling
// connection and one negotiation. Only the adapter's own files include this.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tunnel/nethernet/adapter.h"
#include "tunnel/nethernet/http_message.h"
#include "tunnel/nethernet/sdp.h"

namespace kv::tunnel::nethernet {

using SteadyTime = std::chrono::steady_clock::time_point;

// One signalled join.
struct Negotiation {
  NetherNetBinding binding;  // never changes
  std::unique_ptr<boost::asio::ip::udp::socket>
      socket;  // the bridge: BDS's only view of the player
  std::uint64_t id = 0;
  std::optional<boost::asio::ip::udp::endpoint> source;  // authenticated player address
  SteadyTime last_active{};
  std::uint64_t incoming = 0;  // player to BDS, STUN not counted
  std::uint64_t outgoing = 0;  // BDS to player, STUN not counted
  bool warned = false;
  bool removed = false;
};

// One signalling connection: one request, one response.
struct Signal {
  explicit Signal(boost::asio::ip::tcp::socket s, const boost::asio::any_io_executor& ex)
      : sock(std::move(s)), deadline(ex) {}
  std::uint64_t key = 0;
  boost::asio::ip::tcp::socket sock;
  boost::asio::steady_timer deadline;
  NetherNetProgress progress;
  NetherNetRequestReader reader{&progress};
  std::unique_ptr<char[]> buf;
  Context ctx = Context::Background();  // bounds the BDS request and the advertise call
  CancelFunc cancel;
  bool timed_out = false;
  bool done = false;
  bool awaiting_advertise = false;
  std::string endpoint;                                  // "discovery", "join", "unknown"
  std::string offer;                                     // as the player sent it
  std::unique_ptr<boost::asio::ip::udp::socket> bridge;  // until a negotiation takes it
  std::shared_ptr<Negotiation> negotiation;
  bool delivered = false;
  std::shared_ptr<BdsClient::Exchange> exchange;
  BdsResponse bds;
  std::string out;  // the response being written
};

struct NetherNetAdapter::Impl : std::enable_shared_from_this<Impl> {
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using SignalPtr = std::shared_ptr<Signal>;
  using NegotiationPtr = std::shared_ptr<Negotiation>;

  Impl(boost::asio::io_context& io, boost::asio::ip::tcp::endpoint backend, Advertise advertise,
       AdapterLog log, AdapterOptions opts);

  // Lifecycle (adapter.cpp).
  Status open();
  void start();
  void closeOnStrand();
  SteadyTime now() const { return opts.clock->Now(); }
  void tally(int delta) { sockets->fetch_add(delta); }
  void closeSocket(boost::asio::ip::tcp::socket& s);
  void closeSocket(boost::asio::ip::udp::socket& s);
  AdapterStats stats() const;
  void acceptNext();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket sock);
  Result<std::unique_ptr<boost::asio::ip::udp::socket>> reserveBridge();
  void configureUDP(boost::asio::ip::udp::socket& s);

  // Signalling (signalling.cpp).
  void startSignal(boost::asio::ip::tcp::socket sock);
  void armDeadline(const SignalPtr& s, std::chrono::milliseconds after);
  void readRequest(const SignalPtr& s);
  void onRequest(const SignalPtr& s);
  Status prepareJoin(const SignalPtr& s, NetherNetRequest& req);
  void onBdsHeaders(const SignalPtr& s, int status);
  void onBdsDone(const SignalPtr& s, Result<BdsResponse> r);
  void afterAdvertise(const SignalPtr& s, Result<boost::asio::ip::udp::endpoint> pub);
  void respondBds(const SignalPtr& s);
  Status recordNegotiation(const SignalPtr& s, const boost::asio::ip::udp::endpoint& pub,
                           std::string* answer);
  void respond(const SignalPtr& s, std::string bytes);
  void fail(const SignalPtr& s, const Error& err);
  void failResponse(const SignalPtr& s, int status, std::string_view body);
  void finishSignal(const SignalPtr& s);

  // UDP router (router.cpp).
  void routerWait();
  void routerRead();
  // False when the datagram went to an asynchronous send, which resumes the router.
  bool routeDatagram(std::size_t n, const boost::asio::ip::udp::endpoint& from);
  void relayWait(const NegotiationPtr& n);
  void relayRead(const NegotiationPtr& n);
  void removeNegotiation(const NegotiationPtr& n);
  // Removes up to `count` negotiations that never authenticated and are past the grace time,
  // oldest first; how many went.
  long evictUnauthenticated(long count);
  void armClean();
  void cleanTick();

  boost::asio::io_context& io;  // the caller's; outlives the adapter
  Strand strand;
  boost::asio::ip::tcp::endpoint backend;
  Advertise advertise;
  AdapterLog log;
  AdapterOptions opts;
  std::set<std::string> local_addresses;
  Context ctx = Context::Background();
  CancelFunc cancel;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ip::udp::socket router;
  boost::asio::steady_timer accept_retry;
  boost::asio::steady_timer clean_timer;
  std::shared_ptr<std::atomic<long>> sockets = std::make_shared<std::atomic<long>>(0);
  std::unique_ptr<BdsClient> bds;

  bool closed = false;
  std::unordered_map<std::string, NegotiationPtr> bindings;  // by server ufrag
  std::unordered_map<std::string, NegotiationPtr> sessions;  // by source "ip:port"
  std::unordered_map<std::uint64_t, SignalPtr> clients;
  std::uint64_t next_client = 0;
  std::uint64_t next_id = 0;
  bool backend_unavailable = false;
  bool descriptors_short = false;
  bool accept_short_noted = false;
  std::uint64_t unknown_stun = 0, invalid_stun = 0, unassociated = 0;
  std::uint64_t evicted = 0;  // negotiations closed for new joins this report interval
  std::unique_ptr<char[]> dgram;  // one datagram at a time, router and relays alike
  static constexpr std::size_t kDatagramMax = 65'536;
};

// "ip:port" of a UDP source, the key of the sessions map.
std::string SourceKey(const boost::asio::ip::udp::endpoint& ep);

}  // namespace kv::tunnel::nethernet
