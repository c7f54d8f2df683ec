// One Farwire tunnel client: the control link to a tunnel node for one protocol of a tunnel (or
// of one extra port) with its handshake, reader, writer, keep-alives and the reconnect with
// back-off after a lost link; and the remote players' TCP connections (tcp_relay.h) and UDP
// peers (udp_session.h) multiplexed over it and relayed to the local game server.
//
// Everything a client does runs as completion handlers on its own strand of a shared I/O
// context; there is no thread per link or relay. Start, Stop, LinkKey and Info may be called
// from any thread but not from the I/O threads (Stop then does not wait).
//
// Flow control: a relay whose local server falls behind holds the reader of the control link
// (no more frames are read) until it has caught up when it is the link's only relay; beside
// others it keeps a larger backlog of its own instead, and is closed beyond it, so that one
// slow server never stalls the other players. A hold that lasts too long closes the relay.
// Toward the node, a full queue holds the local readers back.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/activity.h"
#include "tunnel/frame.h"
#include "tunnel/host_state.h"
#include "tunnel/queues.h"
#include "tunnel/registry.h"
#include "tunnel/relay_budget.h"

namespace kv::tunnel {

class TcpRelay;
class UdpSession;

// The I/O context a client runs on; clients keep it alive until they are gone.
struct IoCore {
  IoCore() = default;
  // 1: one thread runs it, and what a handler posts stays on that thread.
  explicit IoCore(int concurrency_hint) : io(concurrency_hint) {}
  boost::asio::io_context io;
};

// Times and caps of a client. The defaults are the product's; tests shorten the times.
struct ClientOptions {
  using ms = std::chrono::milliseconds;
  ms dial_timeout{10'000};  // connect to the node
  ms write_timeout{5'000};  // the control link takes nothing this long: it is lost
  ms ping_first{5'000};
  ms ping_every{15'000};
  ms backoff_base{3'000};  // doubled per failed attempt
  ms backoff_max{300'000};
  ms reconnect_window{24LL * 3600 * 1000};
  ms stop_wait{2'000};             // how long Stop waits for the reader to end
  ms queue_full_limit{15'000};     // a producer held back this long forces a reconnect
  ms slow_consumer_limit{10'000};  // one connection's backlog refused this long
  ms local_dial_timeout{8'000};
  ms probe_timeout{350};
  ms local_write_timeout{20'000};  // a local server that takes nothing this long is let go
  // A relay whose local server keeps the control link held this long is closed, so that one
  // stuck server cannot stall every player of the link.
  ms hold_limit{5'000};
  ms udp_idle{30'000};
  ms keep_alive{30'000};  // period of the control link's and the local connections' probes
  OutboundQueues::Limits queues;
  // Waiting for one local server: beyond either, the relay holds the reader until a quarter
  // is left. A UDP session drops its oldest datagram instead.
  std::size_t inbound_buffers = 256;
  std::size_t inbound_bytes = 8 * 1024 * 1024;
  // Beyond the above, while other relays share the link, one relay keeps this much rather
  // than hold them all; more, and it is closed.
  std::size_t backlog_buffers = 4096;
  std::size_t backlog_bytes = 32 * 1024 * 1024;
  // Waiting for local servers over all relays and sessions of the client.
  std::size_t client_inbound_bytes = 64 * 1024 * 1024;
  std::size_t tcp_chunk = 64 * 1024;      // largest read from a local server: one data frame
  std::size_t gather_bytes = 256 * 1024;  // largest write on the control link
  int send_buffer = 262'144;
  int receive_buffer = 524'288;
  // Most bytes the control link's socket holds unsent; 0: as many as its send buffer takes.
  int unsent_limit = 128 * 1024;
  // While a UDP session is open, the bulk work of the client's strand stops after this many
  // bytes to take datagrams off the link and the latest sessions' answers.
  std::size_t datagram_poll_every = 64 * 1024;
};

// What one client relays.
struct LinkTarget {
  std::string key;  // the link key, e.g. "server:12:tcp"
  std::string tunnel_id;
  std::string control_host;
  std::string control_token;
  int local_port = 0;
  std::string local_host;  // "" to use the tunnel's host state (prescribed, found, probed)
  std::string protocol;    // "tcp" or "udp"
  int remote_port = 0;
  std::string extra_port_id;
  FarwireRefresh refresh;  // asked before each reconnect attempt; may be empty
  // Feeds a NetherNet adapter: its UDP sessions outlive a reconnect, since the adapter knows
  // an authenticated player by the session's source port.
  bool nethernet = false;
};

// What a client uses from around it.
struct ClientEnv {
  std::shared_ptr<IoCore> io;
  Context parent = Context::Background();  // ending it stops the client's work
  ActivityScope activity;
  std::shared_ptr<HostState> host_state;
  // The hosts probing tries, in order.
  std::function<std::vector<std::string>()> candidates;
  // Runs a blocking call (the refresh) off the I/O threads; false when it cannot.
  std::function<bool(std::function<void()>)> run_blocking;
  // Shared by the clients of the process; none: one of its own, from the descriptor limit.
  std::shared_ptr<RelayBudget> budget;
};

class Client final : public FarwireConnector, public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> Make(LinkTarget target, ClientEnv env, ClientOptions opts = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The first connect: dial, handshake, then the reader, writer and pinger run. On failure
  // nothing runs; the caller still calls Stop.
  Status Start();
  // Idempotent. Ends the link, every relay and UDP session; returns once the reader ended or
  // after the stop wait.
  void Stop() override;
  std::string LinkKey() const override { return target_.key; }
  FarwireConnectorInfo Info() const override;
  bool IsStopped() const { return stopped_.load(); }
  const ActivityScope& activity() const { return env_.activity; }
  // Closes the current link as if it was lost; the reconnect follows.
  void DropLink();
  // Called once, on the client's strand, when the client gave up reconnecting (not when it
  // was stopped). Set before Start.
  void SetGaveUp(std::function<void()> fn) { gave_up_ = std::move(fn); }

 private:
  friend class TcpRelay;
  friend class UdpSession;
  struct Link {
    explicit Link(boost::asio::ip::tcp::socket s) : sock(std::move(s)) {}
    boost::asio::ip::tcp::socket sock;
    bool lost = false;  // closed on purpose; the reconnect follows
  };
  struct DialOp;
  using LinkPtr = std::shared_ptr<Link>;
  using DialDone = std::function<void(Result<LinkPtr>)>;
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  // A hold on the reader, valid for the link it was taken on.
  using ReaderHold = std::int64_t;

  Client(LinkTarget target, ClientEnv env, ClientOptions opts);

  // Lines.
  std::string proto() const;
  void record(const std::string& text) const { env_.activity.Record(text); }
  void debugf(const std::string& text) const { env_.activity.Debugf(text); }

  // Control link (client.cpp).
  void dial(DialDone done);
  void finishDial(const std::shared_ptr<DialOp>& op, Result<LinkPtr> r);
  void readMore();
  void onReadable(const LinkPtr& link, const boost::system::error_code& ec);
  // One read of the link into the reader's buffer; the bytes read (0 with `ec` set).
  std::size_t readLinkNow(boost::system::error_code& ec);
  // Called by the bulk work of the strand with the bytes it moved: after every
  // `datagram_poll_every` bytes of it, datagrams waiting on the link or from a local server are
  // taken at once, and those that wait for room on the link are written if it has taken some,
  // so that they do not wait for every relay that is ready to have its turn.
  void serveDatagrams(std::size_t bulk);
  // The sessions whose servers were sent a datagram last: their answers are looked for first.
  void noteDatagramSent(const std::shared_ptr<UdpSession>& s);
  void processFrames();
  void dispatch(Frame f);
  // Data frames of one relay, in a row in the reader's buffer, go to its local server in one
  // gather write straight from there when nothing of that relay waits; only what the server
  // does not take at once is copied and queued.
  bool gatherDirect(const FrameView& f);
  void flushDirect();
  // While any hold is taken no frame is read or handled.
  ReaderHold holdReader();
  void releaseReader(ReaderHold hold);
  void readFailed();
  void forceControlLoss(const Link* expected);
  void reconnect();
  void reconnectStep();
  void afterBackoff();
  void afterRefresh(std::optional<FarwireRefreshResult> r);
  // The reader is done: everything closes and Stop's wait ends. `gave_up` when the reconnect
  // gave up (not stopped).
  void readerEnd(bool gave_up);
  void shutdownOnStrand();
  void cancelTimers();
  void signalDone();

  // Outbound (link_writer.cpp).
  void writeFrame(std::uint8_t type, std::uint32_t id, Bytes payload);
  // Queues a reliable frame. True when settled now (`*st` says how); false when it waits and
  // `later` gets the outcome.
  bool writeReliable(std::uint8_t type, std::uint32_t id, Bytes payload, Status* st,
                     std::function<void(Status)> later);
  void serviceWaiters();
  void armWaiterTimer();
  void failWaiters(const Error& err);
  // Runs the writer once the current turn is over.
  void scheduleWriter();
  void kickWriter();
  // One gather write, datagrams first, while the writer waits for room on the link.
  void writeWhileWaiting();
  // Writes what is queued in one gather write; what the link took leaves the queues. The bytes
  // written.
  std::size_t writeBatch(Clock::time_point now, boost::system::error_code& ec, bool* made_room);
  void writeFailed(const LinkPtr& link, const boost::system::error_code& ec);
  void armWriteWatchdog();
  void schedulePing(std::chrono::milliseconds after);
  void resetWriter();

  // TCP relays (tcp_relay.cpp).
  // A buffer for a local read: one of the pool (warm memory), or a new one.
  Bytes takeBuffer();
  void recycleBuffer(Bytes b);
  void dropBuffersWhenIdle();
  void beginLocal(std::uint32_t id);
  void writeLocal(std::uint32_t id, Bytes payload);
  bool closeLocalIfCurrent(std::uint32_t id, const TcpRelay* rec, const std::string& reason,
                           const std::string& side);
  void closeAllLocals();
  // A close frame for `id`; one that the reader sends makes the reader wait while it waits.
  void sendClose(std::uint32_t id, bool from_reader);
  void emitLocalServiceDown();
  void noteDiscoveredHost(const std::string& host);
  std::string explicitHost() const;
  // Bytes waiting for local servers over the client, and the hold they may take.
  void inboundAdded(std::size_t n);
  void inboundRemoved(std::size_t n);
  void armInboundHoldLimit();

  // UDP sessions (udp_session.cpp).
  void writeUDP(std::uint32_t id, Bytes payload);
  void probeUdpHost(std::uint32_t id, Bytes payload,
                    std::shared_ptr<std::vector<std::string>> hosts, std::size_t next,
                    ReaderHold hold);
  void createUdpSession(std::uint32_t id, const std::string& host, Bytes payload);
  bool closeUdpIfCurrent(std::uint32_t id, const UdpSession* s);
  void closeAllUdp();
  // Closes the oldest session that its local server never answered; false when none is left.
  bool evictUnanswered();
  void noteUdpCap(bool evicted);
  void armUdpSweep();

  const LinkTarget target_;
  const ClientEnv env_;
  const ClientOptions opts_;
  const std::shared_ptr<RelayBudget> budget_;
  Strand strand_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::uint64_t cancel_hook_ = 0;
  std::function<void()> gave_up_;

  std::atomic<bool> stopped_{false};
  std::atomic<bool> reader_started_{false};
  std::atomic<bool> has_link_{false};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  mutable std::mutex info_mu_;  // control_host_ and control_token_ for other threads
  std::string control_host_;
  std::string control_token_;

  // Strand state below.
  LinkPtr link_;
  std::shared_ptr<DialOp> dial_;
  FrameReader reader_;
  std::shared_ptr<TcpRelay> direct_relay_;
  std::vector<std::string_view> direct_;  // payloads in the reader's buffer
  static constexpr std::size_t kDirectFrames = 32;
  bool read_pending_ = false;
  bool processing_ = false;  // processFrames runs (a release inside it lets it go on)
  int holds_ = 0;
  bool reader_ended_ = false;
  std::int64_t epoch_ = 0;  // counts the links; holds and queued frames belong to one
  enum class Phase { kNone, kBackoff, kRefresh, kDial } phase_ = Phase::kNone;
  Clock::time_point rc_start_{};
  int rc_failures_ = 0;
  std::string rc_old_host_;
  boost::asio::steady_timer rc_timer_;
  boost::asio::steady_timer ping_timer_;

  OutboundQueues queues_;
  struct Waiter {
    OutFrame frame;
    Clock::time_point started;
    std::optional<Clock::time_point> slow_since;
    std::function<void(Status)> later;
  };
  std::deque<Waiter> waiters_;
  boost::asio::steady_timer waiter_timer_;
  bool waiter_timer_armed_ = false;
  bool writer_scheduled_ = false;
  bool writing_ = false;      // waiting for room on the link
  bool writer_running_ = false;  // kickWriter is on the stack
  bool out_pending_ = false;  // out_ is written in part
  std::size_t out_offset_ = 0;
  OutFrame out_;
  char out_header_[kFrameHeaderSize] = {};
  std::vector<std::array<char, kFrameHeaderSize>> headers_;  // of one gather write
  std::vector<boost::asio::const_buffer> iov_;
  Clock::time_point write_deadline_{};
  bool write_timed_out_ = false;
  boost::asio::steady_timer write_timer_;
  bool write_timer_armed_ = false;

  std::unordered_map<std::uint32_t, std::shared_ptr<TcpRelay>> locals_;
  bool relay_limit_noted_ = false;
  // The buffers the next local read fills: the frames they become go out without a copy.
  std::array<Bytes, 4> read_bufs_;
  std::vector<Bytes> buffer_pool_;  // read buffers written out, for the next reads
  std::size_t inbound_bytes_ = 0;
  std::optional<ReaderHold> inbound_hold_;
  Clock::time_point inbound_hold_since_{};
  boost::asio::steady_timer inbound_timer_;
  std::unordered_map<std::uint32_t, std::shared_ptr<UdpSession>> udp_;
  std::deque<std::weak_ptr<UdpSession>> udp_unanswered_;  // in the order they were opened
  bool udp_cap_noted_ = false;
  Clock::time_point udp_cap_noted_at_{};
  std::unique_ptr<char[]> udp_buf_;  // shared by every session's reads
  std::size_t bulk_since_served_ = 0;
  bool serving_ = false;
  std::array<std::weak_ptr<UdpSession>, 4> udp_recent_;
  std::size_t udp_recent_next_ = 0;
  boost::asio::steady_timer udp_sweep_;
  bool udp_sweep_armed_ = false;
  std::shared_ptr<boost::asio::ip::tcp::socket> udp_probe_;
};

}  // namespace kv::tunnel
