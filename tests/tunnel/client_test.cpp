// One tunnel client against the fake tunnel node over real loopback sockets: relaying players
// to local servers, surviving lost links, hostile frames, slow and missing local servers.
#include <deque>

#include "support/black_hole.h"
#include "tunnel/client_fixture.h"

namespace kv::tunnel {
namespace {

using kv::testing::FakeTunnelNode;
using namespace testing;  // the fixture and local servers
using namespace std::chrono_literals;

TEST_F(TunnelClientTest, RemotePlayersReachLocalServersOverTcpAndUdp) {
  LocalTcpServer tcp_echo;
  LocalUdpEcho udp_echo;
  auto pub = node_.Expose("tun-1");
  auto tcp = make({.control_token = "ctl-1", .local_port = tcp_echo.Port(), .protocol = "tcp"});
  auto udp = make({.control_token = "ctl-1", .local_port = udp_echo.Port(), .protocol = "udp"});
  ASSERT_TRUE(tcp->Start());
  ASSERT_TRUE(udp->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(2, 5s));
  // The two clients dial on their own, so their handshakes arrive in either order.
  auto hs = node_.Handshakes();
  std::sort(hs.begin(), hs.end());
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0], R"({"control_token":"ctl-1","protocol":"tcp","tunnel_id":"tun-1"})");
  EXPECT_EQ(hs[1], R"({"control_token":"ctl-1","protocol":"udp","tunnel_id":"tun-1"})");
  EXPECT_TRUE(tcp->Info().alive);

  Player player(pub.tcp_port);
  std::string bulk(100 * 1024, 'b');
  player.Send("hello");
  EXPECT_EQ(player.Read(5), "hello");
  player.Send(bulk);
  EXPECT_EQ(player.Read(bulk.size()), bulk);
  player.Close();
  EXPECT_TRUE(WaitUntil([&] {
    return hasLineMatching(
        R"(#\d+ closed \[remote\] remote_player_closed \| in 100\.0KB / out 100\.0KB / \d+s)");
  }));

  UdpPeer peer(pub.udp_port);
  peer.Send("datagram-1");
  EXPECT_EQ(peer.Receive(), "datagram-1");
  peer.Send(std::string(60'000, 'u'));
  EXPECT_EQ(peer.Receive(), std::string(60'000, 'u'));

  // The pinger runs, and the agent answers the node's pings with their payload.
  EXPECT_TRUE(nodeGot(kMsgPing, 0, ""));
  EXPECT_TRUE(nodeGot(kMsgPing, 0, "echo"));
  EXPECT_TRUE(hasLine("[TCP] Connecting to the Farwire node…"));
  EXPECT_TRUE(
      hasLine("[TCP] Connected; forwarding to local port " + std::to_string(tcp_echo.Port())));
  tcp->Stop();
  EXPECT_TRUE(hasLine("[TCP] Tunnel stopped"));
  EXPECT_FALSE(tcp->Info().alive);
}

TEST_F(TunnelClientTest, ALostLinkComesBackWithTheHostAndTokenTheRefreshGives) {
  LocalTcpServer echo;
  FakeTunnelNode second;
  std::mutex mu;
  std::deque<FarwireRefreshResult> answers{
      {.host = second.ControlAddr(), .token = " tok-2 ", .ok = true},
      {.host = "   ", .token = "tok-3", .ok = true},
      {.stop = true, .stop_reason = " "},
  };
  int asked = 0;
  bool gave_up = false;
  auto refresh = [&](const Context&) {
    std::lock_guard lk(mu);
    asked++;
    auto r = answers.front();
    answers.pop_front();
    return r;
  };
  auto c = make(
      {.control_token = "tok-1", .local_port = echo.Port(), .protocol = "tcp", .refresh = refresh});
  c->SetGaveUp([&] {
    std::lock_guard lk(mu);
    gave_up = true;
  });
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  auto pub = node_.Expose("tun-1");
  Player before(pub.tcp_port);
  before.Send("x");
  ASSERT_EQ(before.Read(1), "x");
  node_.ClearFrames();

  node_.DropLinks();
  ASSERT_TRUE(second.WaitForHandshakes(1, 5s));
  EXPECT_EQ(second.Handshakes()[0],
            R"({"control_token":"tok-2","protocol":"tcp","tunnel_id":"tun-1"})");
  std::string first = node_.ControlAddr(), other = second.ControlAddr();
  EXPECT_TRUE(WaitUntil([&] {
    return hasLine("server:12:tcp: reconnected — adopted new node host " + other + " (was " +
                   first + ")");
  }));
  EXPECT_TRUE(hasLine("server:12:tcp: control link dropped (host " + first + ") — reconnecting"));
  // The relay of the lost link ended without a close frame for the node.
  EXPECT_TRUE(before.WaitClosed());
  for (const auto& f : node_.Frames()) EXPECT_NE(f.type, kMsgClose);
  // Players of the new node reach the server.
  Player after(second.Expose("tun-1").tcp_port);
  after.Send("again");
  EXPECT_EQ(after.Read(5), "again");
  EXPECT_EQ(c->Info().control_host, other);

  // A blank host keeps the node; the new token goes into the next handshake.
  second.DropLinks();
  ASSERT_TRUE(second.WaitForHandshakes(2, 5s));
  EXPECT_EQ(second.Handshakes()[1],
            R"({"control_token":"tok-3","protocol":"tcp","tunnel_id":"tun-1"})");
  EXPECT_TRUE(WaitUntil([&] { return hasLine("server:12:tcp: reconnected to " + other); }));

  // The tunnel is gone: the client gives up and says why.
  second.DropLinks();
  EXPECT_TRUE(WaitUntil([&] {
    return hasLine(
        "server:12:tcp: tunnel is no longer active (inactive) — stopping reconnect attempts");
  }));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return gave_up;
  }));
  EXPECT_FALSE(c->Info().alive);
  EXPECT_EQ(asked, 3);
  c->Stop();
  c->Stop();
  EXPECT_EQ(countLines("[TCP] Tunnel stopped"), 1);
}

TEST_F(TunnelClientTest, AStopWhileAReconnectDialsEndsTheDial) {
  kv::testing::BlackHole nowhere;
  std::atomic<int> asked{0};
  auto refresh = [&](const Context&) {
    asked++;
    return FarwireRefreshResult{.host = "127.0.0.1:" + std::to_string(nowhere.Port()), .ok = true};
  };
  auto c = make({.local_port = 1, .protocol = "tcp", .refresh = refresh});
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  node_.DropLinks();
  ASSERT_TRUE(WaitUntil([&] { return asked.load() == 1; }));
  std::this_thread::sleep_for(100ms);  // the dial toward the black hole is under way
  auto before = std::chrono::steady_clock::now();
  c->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  EXPECT_FALSE(c->Info().alive);
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(TunnelClientTest, EachFailedAttemptWaitsLongerUntilTheWindowEnds) {
  ClientOptions o = fast();
  o.reconnect_window = 1s;
  o.backoff_base = 100ms;
  o.backoff_max = 10s;
  std::string nowhere = "127.0.0.1:" + std::to_string(ClosedPort());
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> asked;
  auto refresh = [&](const Context&) {
    std::lock_guard lk(mu);
    asked.push_back(std::chrono::steady_clock::now());
    return FarwireRefreshResult{.host = nowhere, .ok = true};
  };
  auto c = make({.local_port = 1, .protocol = "tcp", .refresh = refresh}, o);
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  auto dropped = std::chrono::steady_clock::now();
  node_.DropLinks();
  EXPECT_TRUE(WaitUntil(
      [&] { return hasLine("server:12:tcp: reconnect window of 1s exhausted — stopping"); }));
  std::lock_guard lk(mu);
  // Attempts after about 100, 300, 700 and 1500 ms; none begins after the window is checked.
  ASSERT_GE(asked.size(), 3u);
  ASSERT_LE(asked.size(), 4u);
  EXPECT_GE(asked[0] - dropped, 100ms);
  EXPECT_GE(asked[1] - asked[0], 200ms);
  EXPECT_GE(asked[2] - asked[1], 400ms);
  EXPECT_EQ(node_.Handshakes().size(), 1u);
}

TEST_F(TunnelClientTest, HostileFramesCloseTheLinkAndTheClientComesBack) {
  auto c = make({.local_port = 1, .protocol = "tcp"});
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"length 4", FakeTunnelNode::FrameWithLength(4, kMsgData, 1, "")},
      {"length 16777217", FakeTunnelNode::FrameWithLength(16'777'217, kMsgData, 1, "")},
      {"length 0 after a good frame",
       FakeTunnelNode::Frame(kMsgPing, 0, "") + FakeTunnelNode::FrameWithLength(0, 0, 0, "")},
  };
  std::size_t handshakes = 1;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    ASSERT_TRUE(node_.SendRaw("tun-1", "tcp", cs.bytes));
    ASSERT_TRUE(node_.WaitForHandshakes(++handshakes, 5s));
    ASSERT_TRUE(node_.WaitForLinks(1, 5s));
  }
  EXPECT_EQ(countLines("server:12:tcp: control link dropped (host " + node_.ControlAddr() +
                       ") — reconnecting"),
            3);

  // Unknown types are skipped; what follows them is still read.
  node_.ClearFrames();
  std::string mixed = FakeTunnelNode::Frame(0, 1, "x") + FakeTunnelNode::Frame(6, 2, "") +
                      FakeTunnelNode::Frame(255, 3, std::string(70'000, 'z')) +
                      FakeTunnelNode::Frame(kMsgPing, 9, "abc") +
                      FakeTunnelNode::Frame(kMsgData, 77, "for nobody") +
                      FakeTunnelNode::Frame(kMsgClose, 78, "");
  ASSERT_TRUE(node_.SendRaw("tun-1", "tcp", mixed));
  EXPECT_TRUE(nodeGot(kMsgPing, 0, "abc"));
  EXPECT_TRUE(nodeGot(kMsgClose, 77));
  EXPECT_EQ(node_.Handshakes().size(), handshakes);
  // A close for an id without a relay is not answered.
  for (const auto& f : node_.Frames()) EXPECT_FALSE(f.type == kMsgClose && f.id == 78);
}

TEST_F(TunnelClientTest, ThreeRefusedLocalDialsGiveOneWarning) {
  unsigned short port = ClosedPort();
  std::mutex mu;
  std::vector<std::string> console;
  hosts_.Get("server:12")->SetEmitter([&](const std::string& l) {
    std::lock_guard lk(mu);
    console.push_back(l);
  });
  auto c = make({.local_port = port, .local_host = "127.0.0.1", .protocol = "tcp"});
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  auto pub = node_.Expose("tun-1");
  std::string target = "127.0.0.1:" + std::to_string(port);
  auto refuse = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Player p(pub.tcp_port);
      ASSERT_TRUE(p.WaitClosed());
    }
  };
  refuse(4);
  EXPECT_TRUE(WaitUntil([&] {
    return countLines("server:12:tcp: local service unreachable on port " + std::to_string(port) +
                      " (tried " + target + ")") == 1;
  }));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(console.size(), 7u);
    EXPECT_EQ(console[0], "── local service unreachable ──────────────────────────");
    EXPECT_EQ(console[1],
              "Nothing is answering on port " + std::to_string(port) + " on this machine.");
    EXPECT_EQ(console[3], "  tried: " + target + " — all refused");
    EXPECT_EQ(console[4], "  check: netstat -ano | findstr :" + std::to_string(port) +
                              "  (look at the address on the left)");
    std::string rule;
    for (int i = 0; i < 55; ++i) rule += "─";
    EXPECT_EQ(console[6], rule);
  }
  EXPECT_EQ(countLines("#1 closed [local] local dial failed: i/o error | in 0B / out 0B / 0s"), 1);
  int closes = 0;
  for (const auto& f : node_.Frames()) closes += f.type == kMsgClose;
  EXPECT_EQ(closes, 4);

  // One dial that works re-arms the warning.
  {
    LocalTcpServer up(LocalTcpServer::Mode::kEcho, port);
    Player p(pub.tcp_port);
    p.Send("up");
    EXPECT_EQ(p.Read(2), "up");
  }
  refuse(3);
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return console.size() == 14u;
  }));
}

TEST_F(TunnelClientTest, SlowOrSilentLocalPeersAreLetGo) {
  LocalTcpServer hold(LocalTcpServer::Mode::kHoldFirst);
  LocalUdpEcho udp_echo;
  ClientOptions o = fast();
  o.hold_limit = 1s;
  o.inbound_bytes = 512 * 1024;
  o.backlog_bytes = 4 * 1024 * 1024;
  budget_ = std::make_shared<RelayBudget>(RelayBudget::Caps{.relays = 2, .sessions = 2});
  auto tcp = make({.local_port = hold.Port(), .protocol = "tcp"}, o);
  auto udp = make({.local_port = udp_echo.Port(), .protocol = "udp"}, o);
  ASSERT_TRUE(tcp->Start());
  ASSERT_TRUE(udp->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(2, 5s));
  auto pub = node_.Expose("tun-1");

  // A local server that never reads beside another player: its bytes wait in its own
  // backlog while the other player's go on, past the hold limit; only a full backlog ends it.
  Player stuck(pub.tcp_port);
  ASSERT_TRUE(WaitUntil([&] { return hold.Accepted() == 1; }));
  Player other(pub.tcp_port);
  ASSERT_TRUE(WaitUntil([&] { return hold.Accepted() == 2; }));
  for (int i = 0; i < 24; ++i) stuck.Send(std::string(64 * 1024, 'p'));
  std::this_thread::sleep_for(300ms);
  auto sent = std::chrono::steady_clock::now();
  other.Send("not held");
  EXPECT_EQ(other.Read(8), "not held");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms);
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(hasLineMatching(R"(#1 closed .*)"));
  other.Send("still here");
  EXPECT_EQ(other.Read(10), "still here");
  std::thread writer([&] {
    try {
      for (int i = 0; i < 2000; ++i) stuck.Send(std::string(64 * 1024, 'p'));
    } catch (...) {
    }
  });
  EXPECT_TRUE(WaitUntil([&] {
    return hasLineMatching(
        R"(#1 closed \[farwire\] inbound queue full \(local server too slow\) \| .*)");
  }));
  EXPECT_TRUE(nodeGot(kMsgClose, 1));
  other.Send("still here");
  EXPECT_EQ(other.Read(10), "still here");
  stuck.Close();
  writer.join();

  // Two relays at a time: the player beyond is turned away.
  Player third(pub.tcp_port);
  ASSERT_TRUE(WaitUntil([&] { return hold.Accepted() >= 3; }));
  Player fourth(pub.tcp_port);
  EXPECT_TRUE(fourth.WaitClosed());
  EXPECT_EQ(countLines("server:12:tcp: 2 connections relayed at once; refusing more"), 1);

  // A UDP peer silent for the idle time loses its session; its next datagram gets a new one.
  UdpPeer peer(pub.udp_port);
  peer.Send("one");
  ASSERT_EQ(peer.Receive(), "one");
  EXPECT_TRUE(
      WaitUntil([&] { return hasLineMatching(R"(#\d+ closed \[farwire\] udp_idle_timeout)"); }));
  peer.Send("two");
  ASSERT_EQ(peer.Receive(), "two");
  auto ports = udp_echo.SourcePorts();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
}

TEST_F(TunnelClientTest, AFloodOfUdpPeersGetsNoMoreSocketsThanTheBudget) {
  LocalUdpEcho udp_echo;
  budget_ = std::make_shared<RelayBudget>(RelayBudget::Caps{.relays = 4, .sessions = 5});
  auto udp = make({.local_port = udp_echo.Port(), .protocol = "udp"});
  ASSERT_TRUE(udp->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  node_.Expose("tun-1");
  ASSERT_TRUE(node_.FloodUDP("tun-1", "udp", 100, 50, "flood"));
  // Five sessions at a time: a peer the echo has not answered yet gives way to a newer one,
  // and the answers of the five that hold a session at the end are relayed.
  EXPECT_TRUE(WaitUntil([&] {
    int answers = 0;
    for (const auto& f : node_.Frames()) answers += f.type == kMsgUDP;
    return answers >= 5;
  }));
  EXPECT_TRUE(WaitUntil([&] { return budget_->Sessions() == 5u; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(budget_->Sessions(), 5u);
  std::set<unsigned short> ports;
  for (auto p : udp_echo.SourcePorts()) ports.insert(p);
  EXPECT_GE(ports.size(), 5u);
  EXPECT_LE(ports.size(), 50u);
  // Their slots come back with the sessions.
  udp->Stop();
  EXPECT_EQ(budget_->Sessions(), 0u);
}

TEST_F(TunnelClientTest, ANodeThatStopsReadingForcesAReconnect) {
  LocalTcpServer flood(LocalTcpServer::Mode::kFlood);
  ClientOptions o = fast();
  o.queues.reliable_frames = 8;
  o.queue_full_limit = 1s;
  auto c = make({.local_port = flood.Port(), .protocol = "tcp"}, o);
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  auto pub = node_.Expose("tun-1");
  node_.StallReading(true);
  Player p(pub.tcp_port);
  EXPECT_TRUE(WaitUntil(
      [&] { return hasLine("server:12:tcp: send_queue_full for 1s; forcing control reconnect"); }));
  node_.StallReading(false);
  EXPECT_TRUE(node_.WaitForHandshakes(2, 10s));
  EXPECT_TRUE(hasLineMatching(R"(#\d+ closed \[link\] send to node failed: i/o error \| .*)"));
  EXPECT_TRUE(p.WaitClosed());
}

TEST_F(TunnelClientTest, AHostileNodeThatStopsReadingIsLeftForANewLinkWithinAMinute) {
  // The product's write deadline and queue bounds; only the waits between attempts are short.
  LocalTcpServer flood(LocalTcpServer::Mode::kFlood);
  auto c = make({.local_port = flood.Port(), .protocol = "tcp"});
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  auto pub = node_.Expose("tun-1");
  node_.StallAfterHandshake(true);
  Player player(pub.tcp_port);
  ASSERT_TRUE(WaitUntil([&] { return flood.Accepted() == 1; }));
  // The download fills the link; then the node asks for more answers than the queue takes
  // (data for connections that do not exist), so the reader waits for room that never comes.
  std::this_thread::sleep_for(2s);
  std::string bogus;
  for (std::uint32_t id = 1000; id < 21000; ++id) bogus += FakeTunnelNode::Frame(kMsgData, id, "x");
  ASSERT_TRUE(node_.SendRaw("tun-1", "tcp", bogus));
  auto stalled = std::chrono::steady_clock::now();
  EXPECT_TRUE(node_.WaitForHandshakes(2, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, 60s);
  EXPECT_TRUE(WaitUntil([&] {
    return hasLine("server:12:tcp: writer_timeout/control_link_lost: write: i/o timeout");
  }));
}

TEST_F(TunnelClientTest, AFailedStartLeavesNothingRunningAndStopReturnsAtOnce) {
  unsigned short port = ClosedPort();
  auto c = make(
      {.control_host = "127.0.0.1:" + std::to_string(port), .local_port = 1, .protocol = "udp"});
  auto st = c->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
  auto before = std::chrono::steady_clock::now();
  c->Stop();
  c->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  EXPECT_TRUE(hasLine("[UDP] Connection failed: dial tcp 127.0.0.1:" + std::to_string(port) +
                      ": connection refused"));
  EXPECT_EQ(countLines("[UDP] Tunnel stopped"), 1);
}

}  // namespace
}  // namespace kv::tunnel

namespace kv::tunnel {
namespace {

using testing::LocalUdpEcho;
using testing::UdpPeer;

TEST_F(TunnelClientTest, AFloodOfUnansweredUdpPeersGivesWayToAPlayer) {
  // The local server answers players only ("ping"), as the NetherNet router answers only a
  // STUN check; junk from the flood is never answered.
  LocalUdpEcho server(0, "junk");
  budget_ = std::make_shared<RelayBudget>(RelayBudget::Caps{.relays = 2, .sessions = 4});
  auto c = make({.local_port = server.Port(), .protocol = "udp"});
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  auto pub = node_.Expose("tun-1");
  UdpPeer answered(pub.udp_port);
  answered.Send("ping-a");
  ASSERT_EQ(answered.Receive(), "ping-a");

  // Twice a flood of 200 sources, each sending one datagram: the cap stays full of them.
  for (std::uint32_t round = 0; round < 2; ++round) {
    ASSERT_TRUE(node_.FloodUDP("tun-1", "udp", 50'000 + round * 1'000, 200, "junk"));
    ASSERT_TRUE(WaitUntil([&] { return server.Received() >= 1 + (round + 1) * 100; }));
  }
  UdpPeer player(pub.udp_port);
  player.Send("ping-b");
  EXPECT_EQ(player.Receive(), "ping-b");
  // The answered session was never given away.
  answered.Send("ping-c");
  EXPECT_EQ(answered.Receive(), "ping-c");
  EXPECT_EQ(countLines("server:12:udp: 4 UDP peers at once; closing peers the local server never "
                       "answered"),
            1);
}

TEST_F(TunnelClientTest, ANetherNetClientKeepsItsUdpSessionsAcrossAReconnect) {
  struct Case {
    bool nethernet;
    std::size_t source_ports;  // the local server sees the peer from these
    bool pushed_arrives;       // a datagram the server sends after the cut reaches the peer
  } cases[] = {{true, 1, true}, {false, 2, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.nethernet);
    FakeTunnelNode node{{.udp_over_tcp_link = false}};
    LocalUdpEcho server;
    ClientOptions o = fast();
    o.udp_idle = 10s;
    auto c = make({.control_host = node.ControlAddr(),
                   .local_port = server.Port(),
                   .local_host = "127.0.0.1",
                   .protocol = "udp",
                   .nethernet = tc.nethernet},
                  o);
    ASSERT_TRUE(c->Start());
    ASSERT_TRUE(node.WaitForHandshakes(1, 5s));
    UdpPeer peer(node.Expose("tun-1").udp_port);
    peer.Send("one");
    ASSERT_EQ(peer.Receive(), "one");

    node.DropLinks();
    ASSERT_TRUE(node.WaitForHandshakes(2, 5s));
    ASSERT_TRUE(WaitUntil([&] { return node.Links() == 1; }));
    std::this_thread::sleep_for(100ms);
    // Mid-flow: the server speaks first after the cut.
    server.SendToLast("pushed");
    auto got = peer.Receive(1s);
    EXPECT_EQ(got.has_value(), tc.pushed_arrives) << got.value_or("");
    peer.Send("two");
    EXPECT_EQ(peer.Receive(), "two");
    EXPECT_EQ(server.SourcePorts().size(), tc.source_ports);
    c->Stop();
  }
}

}  // namespace
}  // namespace kv::tunnel
