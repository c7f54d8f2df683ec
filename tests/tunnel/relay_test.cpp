// The local ends of a tunnel client: TCP relays that hold the control link back while their
// local server is slow instead of cutting its player, the deadlines that do end them, the
// socket options they run with, and datagrams that share a link with streams.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "support/wine.h"
#include "tunnel/client_fixture.h"

namespace kv::tunnel {
namespace {

using kv::testing::FakeTunnelNode;
using namespace testing;  // the fixture and local servers
using namespace std::chrono_literals;

// Keep-alive of this process's TCP socket whose peer is 127.0.0.1:`port`.
struct KeepAlive {
  bool on = false;
  int idle_s = 0;
  int interval_s = 0;
};
#ifdef _WIN32
// Windows names the idle time TCP_KEEPALIVE; mingw-w64's headers have neither option.
constexpr int kTcpKeepIdle = 3;
constexpr int kTcpKeepInterval = 17;
using Sock = SOCKET;
using SockLen = int;
// Sockets are handles, and handle values are multiples of four.
constexpr Sock kFirstSocket = 4, kSocketStep = 4;
#else
constexpr int kTcpKeepIdle = TCP_KEEPIDLE;
constexpr int kTcpKeepInterval = TCP_KEEPINTVL;
using Sock = int;
using SockLen = socklen_t;
constexpr Sock kFirstSocket = 0, kSocketStep = 1;
#endif
int intOption(Sock s, int level, int name) {
  int v = 0;
  SockLen len = sizeof v;
  if (::getsockopt(s, level, name, reinterpret_cast<char*>(&v), &len) != 0) return -1;
  return v;
}
std::optional<KeepAlive> keepAliveOfSocketTo(int port) {
  for (Sock s = kFirstSocket; s < 65536 * kSocketStep; s += kSocketStep) {
    if (intOption(s, SOL_SOCKET, SO_TYPE) != SOCK_STREAM) continue;
    sockaddr_in peer{};
    SockLen len = sizeof peer;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    return KeepAlive{.on = intOption(s, SOL_SOCKET, SO_KEEPALIVE) > 0,
                     .idle_s = intOption(s, IPPROTO_TCP, kTcpKeepIdle),
                     .interval_s = intOption(s, IPPROTO_TCP, kTcpKeepInterval)};
  }
  return std::nullopt;
}

// Sends `bytes` on its own thread; Join waits for the last of them to be taken.
class Uploader {
 public:
  Uploader(Player& p, std::size_t bytes) {
    thread_ = std::thread([&p, bytes, this] {
      std::string block(256 * 1024, 'u');
      try {
        for (std::size_t sent = 0; sent < bytes; sent += block.size()) p.Send(block);
        done_ = true;
      } catch (...) {
      }
    });
  }
  ~Uploader() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// `bytes` bytes of a pattern of its own for each `seed`.
std::string patternOf(std::uint32_t seed, std::size_t bytes) {
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) {
    std::uint64_t x = ((i / 4 + 1) * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t{seed} << 40);
    out[i] = static_cast<char>(x >> (8 * (i % 4) + 24));
  }
  return out;
}

TEST_F(TunnelClientTest, PlayersUploadingAtOnceEachReachTheirServerWholeAndInOrder) {
  // Frames of several players in a row on the link go to their servers straight from the
  // link's bytes; a server that pauses takes part of a write, and the rest waits its turn.
  LocalTcpServer sink(LocalTcpServer::Mode::kSink);
  sink.KeepBytes();
  auto c = make({.local_port = sink.Port(), .protocol = "tcp"});
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  int port = node_.Expose("tun-1").tcp_port;
  constexpr int kPlayers = 4;
  constexpr std::size_t kBytes = 6ull * 1024 * 1024;
  std::vector<std::string> sent;
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < kPlayers; ++i) {
    sent.push_back(patternOf(static_cast<std::uint32_t>(i + 1), kBytes));
    players.push_back(std::make_unique<Player>(port));
  }
  ASSERT_TRUE(WaitUntil([&] { return sink.Accepted() == kPlayers; }));
  std::vector<std::thread> senders;
  for (int i = 0; i < kPlayers; ++i) {
    senders.emplace_back([&, i] {
      for (std::size_t at = 0; at < kBytes; at += 100'000) {
        players[i]->Send(sent[i].substr(at, 100'000));
      }
    });
  }
  for (int pause = 0; pause < 5; ++pause) {
    sink.SetPaused(true);
    std::this_thread::sleep_for(150ms);
    sink.SetPaused(false);
    std::this_thread::sleep_for(50ms);
  }
  for (auto& t : senders) t.join();
  EXPECT_TRUE(WaitUntil([&] { return sink.Received() >= kPlayers * kBytes; }, 60s))
      << sink.Received();
  auto kept = sink.Kept();
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kPlayers));
  // The servers' connections are dialled in any order: each holds one player's bytes.
  std::sort(kept.begin(), kept.end());
  std::sort(sent.begin(), sent.end());
  for (int i = 0; i < kPlayers; ++i) {
    EXPECT_EQ(kept[i].size(), kBytes);
    EXPECT_TRUE(kept[i] == sent[i]) << "connection " << i << " differs";
  }
  EXPECT_FALSE(hasLineMatching(R"(#\d+ closed .*)"));
}

TEST_F(TunnelClientTest, APlayerThatHangsUpInTheMiddleOfADownloadEndsItsRelay) {
  LocalTcpServer flood(LocalTcpServer::Mode::kFlood);
  auto c = make({.local_port = flood.Port(), .protocol = "tcp"});
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  int port = node_.Expose("tun-1").tcp_port;
  for (int i = 0; i < 3; ++i) {
    Player player(port);
    ASSERT_EQ(player.Read(1024 * 1024).size(), 1024u * 1024);
    // Closed with bytes unread: the node's next write to it fails.
    player.Close();
  }
  for (int id = 1; id <= 3; ++id) {
    EXPECT_TRUE(WaitUntil([&] {
      return hasLineMatching("#" + std::to_string(id) +
                             R"( closed \[remote\] remote_player_closed .*)");
    })) << id;
  }
}

TEST_F(TunnelClientTest, WhatAPlayerSentBeforeHangingUpStillReachesAPausedServer) {
  LocalTcpServer sink(LocalTcpServer::Mode::kSink);
  auto c = make({.local_port = sink.Port(), .protocol = "tcp"});
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  Player player(node_.Expose("tun-1").tcp_port);
  ASSERT_TRUE(WaitUntil([&] { return sink.Accepted() == 1; }));
  sink.SetPaused(true);
  // More than the server's socket takes while it pauses, less than the way there holds.
  constexpr std::size_t kBytes = 12ull * 1024 * 1024;
  player.Send(std::string(kBytes, 'p'));
  player.Close();
  // The close reaches the agent while the bytes still wait for the server.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(hasLineMatching(R"(#1 closed .*)")) << ::testing::PrintToString(lines());
  sink.SetPaused(false);
  EXPECT_TRUE(WaitUntil([&] { return sink.Received() >= kBytes; })) << sink.Received();
  EXPECT_EQ(sink.Received(), kBytes);
  EXPECT_TRUE(WaitUntil([&] {
    return hasLineMatching(R"(#1 closed \[remote\] remote_player_closed \| in 12\.0MB / .*)");
  }));
}

TEST_F(TunnelClientTest, AnUploadWaitsForALocalServerThatPausesInsteadOfBeingCut) {
  LocalTcpServer sink(LocalTcpServer::Mode::kSink);
  auto c = make({.local_port = sink.Port(), .protocol = "tcp"});
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  Player player(node_.Expose("tun-1").tcp_port);
  ASSERT_TRUE(WaitUntil([&] { return sink.Accepted() == 1; }));
  // Far more than the relay may hold for its server: the link waits while the server does.
  constexpr std::size_t kBytes = 48ull * 1024 * 1024;
  sink.SetPaused(true);
  Uploader up(player, kBytes);
  std::this_thread::sleep_for(1500ms);
  sink.SetPaused(false);
  std::this_thread::sleep_for(200ms);
  sink.SetPaused(true);
  std::this_thread::sleep_for(1000ms);
  sink.SetPaused(false);
  EXPECT_TRUE(WaitUntil([&] { return sink.Received() == kBytes; }, 60s)) << sink.Received();
  up.Join();
  EXPECT_TRUE(up.Done());
  EXPECT_FALSE(hasLineMatching(R"(#\d+ closed .*)"));
  // Still one relay, still relaying.
  EXPECT_EQ(sink.Accepted(), 1);
  player.Send("tail");
  EXPECT_TRUE(WaitUntil([&] { return sink.Received() == kBytes + 4; }));
}

TEST_F(TunnelClientTest, ASlowServerAloneOnItsLinkIsNotCutAtTheHoldLimit) {
  LocalTcpServer sink(LocalTcpServer::Mode::kSink);
  ClientOptions o = fast();
  o.hold_limit = 300ms;
  o.inbound_bytes = 512 * 1024;
  o.backlog_bytes = 4 * 1024 * 1024;
  auto c = make({.local_port = sink.Port(), .protocol = "tcp"}, o);
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  Player player(node_.Expose("tun-1").tcp_port);
  ASSERT_TRUE(WaitUntil([&] { return sink.Accepted() == 1; }));
  // The link is held for the hold limit, then the relay keeps its backlog and holds again
  // when that is full: a server that still reads is never cut for being slow.
  constexpr std::size_t kBytes = 24ull * 1024 * 1024;
  sink.SetPaused(true);
  Uploader up(player, kBytes);
  std::this_thread::sleep_for(1200ms);
  sink.SetPaused(false);
  EXPECT_TRUE(WaitUntil([&] { return sink.Received() == kBytes; }, 60s)) << sink.Received();
  up.Join();
  EXPECT_TRUE(up.Done());
  EXPECT_FALSE(hasLineMatching(R"(#\d+ closed .*)"));
}

TEST_F(TunnelClientTest, AMissedLocalWriteDeadlineClosesTheRelayWithItsOwnReason) {
  LocalTcpServer hold(LocalTcpServer::Mode::kHold);
  ClientOptions o = fast();
  o.local_write_timeout = 500ms;
  auto c = make({.local_port = hold.Port(), .protocol = "tcp"}, o);
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  Player player(node_.Expose("tun-1").tcp_port);
  Uploader up(player, 64ull * 1024 * 1024);
  EXPECT_TRUE(WaitUntil([&] {
    return hasLineMatching(R"(#1 closed \[local\] i/o timeout \(local write\) \| in .*)");
  }));
  EXPECT_TRUE(nodeGot(kMsgClose, 1));
  EXPECT_TRUE(player.WaitClosed());
  player.Close();
  EXPECT_FALSE(hasLineMatching(R"(.*\(local read\).*)"));
}

TEST_F(TunnelClientTest, TheControlLinkAndTheLocalConnectionsKeepAliveEveryThirtySeconds) {
  LocalTcpServer echo;
  auto c = make({.local_port = echo.Port(), .protocol = "tcp"});
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  Player player(node_.Expose("tun-1").tcp_port);
  player.Send("hi");
  ASSERT_EQ(player.Read(2), "hi");
  struct Case {
    std::string name;
    int port;
  } cases[] = {{"control link", node_.ControlPort()}, {"local relay", echo.Port()}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto k = keepAliveOfSocketTo(cs.port);
    ASSERT_TRUE(k.has_value());
    EXPECT_TRUE(k->on);
    // Wine reads no keep-alive times back.
    if (kv::testing::UnderWine()) continue;
    EXPECT_EQ(k->idle_s, 30);
    EXPECT_EQ(k->interval_s, 30);
  }
}

// A player that downloads from `port` as fast as it reads, until it is destroyed.
class DrainingDownload {
 public:
  explicit DrainingDownload(int port) : player_(port) {
    first_ = player_.Read(1024 * 1024).size();
    drain_ = std::thread([this] {
      // A quiet spell is no reason to stop: a player that stops reading holds up the node.
      while (reading_.load()) {
        const auto began = std::chrono::steady_clock::now();
        const std::size_t n = player_.Read(1024 * 1024, 100ms).size();
        if (n == 0 && std::chrono::steady_clock::now() - began < 100ms) break;  // it ended
      }
    });
  }
  ~DrainingDownload() {
    reading_.store(false);
    drain_.join();
  }
  // Bytes of the first MiB that came.
  std::size_t First() const { return first_; }

 private:
  Player player_;
  std::size_t first_ = 0;
  std::atomic<bool> reading_{true};
  std::thread drain_;
};

// A client whose datagrams share the link with a stream keeps one session for the whole run:
// the fixture's 400 ms idle limit can end it between two datagrams on a busy machine; nor may
// a slow machine's writer age a datagram past the 100 ms after which it is dropped as stale.
ClientOptions sharedLinkOptions() {
  ClientOptions opts = fast();
  opts.udp_idle = 30s;
  opts.queues.udp_stale = 30s;
  return opts;
}

// The client of a flooding local server started on `node`, its tunnel exposed, and a player
// downloading from it as fast as the link goes.
class FloodedLink {
 public:
  FloodedLink(std::shared_ptr<Client> client, FakeTunnelNode& node)
      : client_(std::move(client)),
        started_(client_->Start() && node.WaitForHandshakes(1, 5s)),
        pub_(node.Expose("tun-1")),
        download_(pub_.tcp_port) {}
  // Whether the client came up and the player's first MiB arrived.
  bool Up() const { return started_ && download_.First() == 1024u * 1024; }
  const FakeTunnelNode::Public& Exposed() const { return pub_; }
  // Starts `n` more players downloading, one after the other; whether each got its first MiB.
  bool AddDownloads(int n) {
    for (int i = 0; i < n; ++i) {
      more_.push_back(std::make_unique<DrainingDownload>(pub_.tcp_port));
      if (more_.back()->First() != 1024u * 1024) return false;
    }
    return true;
  }

 private:
  std::shared_ptr<Client> client_;
  bool started_;
  FakeTunnelNode::Public pub_;
  DrainingDownload download_;
  std::vector<std::unique_ptr<DrainingDownload>> more_;
};

TEST_F(TunnelClientTest, DatagramsShareALinkWithAFullStreamAndStillComeBack) {
  // A node that carries a tunnel's UDP peers over its TCP link, while one player downloads
  // as fast as the link goes.
  FakeTunnelNode mixed({.record_data = false, .udp_over_tcp_link = true});
  LocalTcpServer flood(LocalTcpServer::Mode::kFlood);
  LocalUdpEcho echo(static_cast<unsigned short>(flood.Port()));
  FloodedLink link(make({.control_host = mixed.ControlAddr(),
                         .local_port = flood.Port(),
                         .protocol = "tcp"},
                        sharedLinkOptions()),
                   mixed);
  ASSERT_TRUE(link.Up());
  UdpPeer peer(link.Exposed().udp_port);
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    std::string d = "datagram-" + std::to_string(i);
    peer.Send(d);
    // A late answer of an earlier datagram is not this one's.
    for (auto got = peer.Receive(); got; got = peer.Receive()) {
      if (*got == d) {
        answered++;
        break;
      }
    }
  }
  EXPECT_EQ(answered, 20);
  EXPECT_EQ(echo.SourcePorts().size(), 1u);
}

TEST_F(TunnelClientTest, AnAnsweredDatagramWaitsBehindLittleOfAStreamThatFillsTheLink) {
  // A player downloads as fast as the link goes while the node stops reading for a moment:
  // the link's socket fills. A datagram the local server answers meanwhile must reach the node
  // behind no more of the stream than the socket's small unsent bound and the node's own
  // buffer, not behind the megabytes that a large send buffer would let in.
  FakeTunnelNode mixed({.udp_over_tcp_link = true, .link_receive_buffer = 64 * 1024});
  LocalTcpServer flood(LocalTcpServer::Mode::kFlood);
  LocalUdpEcho echo(static_cast<unsigned short>(flood.Port()));
  ClientOptions opts = sharedLinkOptions();
  opts.unsent_limit = 64 * 1024;
  // Windows bounds no socket's unsent bytes (platform::LimitUnsentBytes): there the link's own
  // small send buffer is what keeps the stream from crowding the datagram out.
#ifndef _WIN32
  opts.send_buffer = 2 * 1024 * 1024;
#endif
  FloodedLink link(
      make({.control_host = mixed.ControlAddr(), .local_port = flood.Port(), .protocol = "tcp"},
           opts),
      mixed);
  ASSERT_TRUE(link.Up());
  mixed.StallReading(true);
  std::this_thread::sleep_for(300ms);  // the link's socket and the client's queue fill
  UdpPeer peer(link.Exposed().udp_port);
  peer.Send("urgent");
  EXPECT_TRUE(WaitUntil([&] { return echo.Received() >= 1; }));
  std::this_thread::sleep_for(100ms);  // the answer is queued behind the full socket
  const std::size_t before = mixed.Frames().size();
  mixed.StallReading(false);
  auto isAnswer = [](const FakeTunnelNode::Received& f) {
    return f.type == kMsgUDP && f.payload == "urgent";
  };
  ASSERT_TRUE(mixed.WaitForFrame(isAnswer, 10s));
  auto frames = mixed.Frames();
  std::size_t ahead = 0;
  for (std::size_t i = before; i < frames.size() && !isAnswer(frames[i]); ++i) {
    if (frames[i].type == kMsgData) ahead += frames[i].size;
  }
  EXPECT_LT(ahead, 1024u * 1024) << "bytes of the stream the node read before the datagram";
  EXPECT_EQ(peer.Receive(), std::optional<std::string>("urgent"));
}

TEST_F(TunnelClientTest, ADatagramIsAnsweredBetweenTheTurnsOfManyDownloads) {
  // Eight players download as fast as the link goes, so that a relay of the client is always
  // ready to read its server. A datagram of a peer and its server's answer go ahead of the
  // streams' frames: the node must not get a turn of every download each way before the answer.
  FakeTunnelNode mixed({.udp_over_tcp_link = true, .link_receive_buffer = 64 * 1024});
  LocalTcpServer flood(LocalTcpServer::Mode::kFlood);
  LocalUdpEcho echo(static_cast<unsigned short>(flood.Port()));
  FloodedLink link(
      make({.control_host = mixed.ControlAddr(), .local_port = flood.Port(), .protocol = "tcp"},
           sharedLinkOptions()),
      mixed);
  ASSERT_TRUE(link.Up());
  ASSERT_TRUE(link.AddDownloads(7));
  UdpPeer peer(link.Exposed().udp_port);
  peer.Send("hello");  // opens the session
  ASSERT_EQ(peer.Receive(), std::optional<std::string>("hello"));
  std::vector<std::size_t> ahead;  // stream bytes the node read between a datagram and its answer
  for (int i = 0; i < 15; ++i) {
    const std::string d = "datagram-" + std::to_string(i);
    mixed.ClearFrames();
    peer.Send(d);
    auto isAnswer = [&](const FakeTunnelNode::Received& f) {
      return f.type == kMsgUDP && f.payload == d;
    };
    ASSERT_TRUE(mixed.WaitForFrame(isAnswer, 10s));
    std::size_t bytes = 0;
    for (const auto& f : mixed.Frames()) {
      if (isAnswer(f)) break;
      if (f.type == kMsgData) bytes += f.size;
    }
    ahead.push_back(bytes);
  }
  std::sort(ahead.begin(), ahead.end());
  // What the sockets hold on the way (the unsent bound, the node's buffer, what is in flight)
  // and a few reads and writes of the client; a turn of every download each way is 4 MiB.
  EXPECT_LT(ahead[ahead.size() / 2], 2u * 1024 * 1024)
      << "median stream bytes between a datagram and its answer; largest " << ahead.back();
}

TEST_F(TunnelClientTest, ANewPlayerOnALinkThatDownloadsKeepFullGetsItsTurnAndItsShare) {
  // Eight players download as fast as the link goes, each with megabytes queued in the client.
  // A ninth that connects then must have its first bytes on the link after a frame or so of
  // each of the others, not behind all they have queued, and from then on about their share.
  FakeTunnelNode node;
  LocalTcpServer flood(LocalTcpServer::Mode::kFlood);
  FloodedLink link(
      make({.control_host = node.ControlAddr(), .local_port = flood.Port(), .protocol = "tcp"},
           fast()),
      node);
  ASSERT_TRUE(link.Up());
  ASSERT_TRUE(link.AddDownloads(7));
  // The connection ids of the eight, once each has a frame on the link again.
  std::set<std::uint32_t> ids;
  ASSERT_TRUE(node.WaitForFrame(
      [&](const FakeTunnelNode::Received& f) {
        if (f.type == kMsgData) ids.insert(f.id);
        return ids.size() == 8;
      },
      10s));
  node.ClearFrames();
  Player late(link.Exposed().tcp_port);
  auto isLate = [&](const FakeTunnelNode::Received& f) {
    return f.type == kMsgData && !ids.contains(f.id);
  };
  ASSERT_TRUE(node.WaitForFrame(isLate, 5s)) << "the new player's first frame";
  std::size_t ahead = 0;
  for (const auto& f : node.Frames()) {
    if (isLate(f)) break;
    if (f.type == kMsgData) ahead += f.size;
  }
  // The client's unsent bound, the sockets and a turn of each: a few MiB. All the others
  // have queued would be 64.
  EXPECT_LT(ahead, 6u * 1024 * 1024) << "bytes of the others the node read before the new one";
  EXPECT_EQ(late.Read(64 * 1024, 5s).size(), 64u * 1024) << "the new player's first bytes";

  // Shares on the link over the next stretch, from the frames the node read.
  node.ClearFrames();
  std::atomic<bool> draining{true};
  std::thread ninth([&] {
    while (draining.load()) late.Read(1024 * 1024, 100ms);
  });
  std::this_thread::sleep_for(1500ms);
  draining.store(false);
  ninth.join();
  std::map<std::uint32_t, std::size_t> share;
  for (const auto& f : node.Frames()) {
    if (f.type == kMsgData) share[f.id] += f.size;
  }
  ASSERT_EQ(share.size(), 9u);
  std::size_t sum = 0;
  for (const auto& [id, bytes] : share) sum += bytes;
  const std::size_t mean = sum / share.size();
  ASSERT_GT(mean, 1024u * 1024) << "the link moved almost nothing";
  for (const auto& [id, bytes] : share) {
    EXPECT_GT(bytes, mean / 3) << "connection " << id << " of mean " << mean;
  }
}

}  // namespace
}  // namespace kv::tunnel
