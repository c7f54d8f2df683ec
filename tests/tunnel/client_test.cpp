// One tunnel client against the fake tunnel node over real loopback sockets: relaying players
// to local servers, surviving lost links, hostile frames, slow and missing local servers.
#include "tunnel/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <regex>

#include "api/client.h"
#include "base/task_group.h"
#include "local/manager.h"
#include "session/store.h"
#include "support/fake_account_api.h"
#include "support/fake_tunnel_node.h"
#include "support/temp_config.h"
#include "tunnel/factory.h"
#include "tunnel/local_servers.h"

namespace kv::tunnel {
namespace {

using kv::testing::FakeTunnelNode;
using testing::ClosedPort;  // local servers
using testing::LocalTcpServer;
using testing::LocalUdpEcho;
using testing::Player;
using testing::UdpPeer;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

ClientOptions fast() {
  ClientOptions o;
  o.ping_first = 100ms;
  o.ping_every = 200ms;
  o.backoff_base = 50ms;
  o.backoff_max = 200ms;
  o.local_dial_timeout = 2s;
  o.probe_timeout = 200ms;
  o.udp_idle = 400ms;
  return o;
}

class TunnelClientTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 7, .email = "alice@example.com", .password = "pw"});
    auto st = session::Load();
    ASSERT_TRUE(st);
    st->email = "alice@example.com";
    st->token = api_.IssueToken("alice@example.com");
    auto client = std::make_shared<api::Client>(api::NewAccountHTTPClient(), *st, "pw");
    ASSERT_TRUE(client->GetMe(Context::Background()));
    m_.SetAccountClient(client);
    owner_ = CaptureActivityOwner(m_);
    ASSERT_FALSE(owner_.id.empty());
  }
  void TearDown() override {
    for (auto& c : clients_) c->Stop();
    clients_.clear();
    blocking_.Close();
    runner_.Finish();
  }

  std::shared_ptr<Client> make(LinkTarget target, ClientOptions opts = fast()) {
    if (target.key.empty()) target.key = "server:12:" + target.protocol;
    if (target.tunnel_id.empty()) target.tunnel_id = "tun-1";
    if (target.control_host.empty()) target.control_host = node_.ControlAddr();
    ClientEnv env;
    env.io = io_;
    env.activity = {.log = log_,
                    .debug = debug_,
                    .owner = owner_,
                    .server_id = 12,
                    .tunnel_id = target.tunnel_id};
    env.host_state = hosts_.Get(local::farwireParentKey(target.key));
    env.candidates = [] { return std::vector<std::string>{"127.0.0.1"}; };
    env.run_blocking = [this](std::function<void()> fn) {
      return blocking_.Spawn([fn = std::move(fn)](const Context&) { fn(); });
    };
    auto c = Client::Make(std::move(target), std::move(env), opts);
    clients_.push_back(c);
    return c;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : log_->ForOwner(m_, 12, owner_)) out.push_back(e.text);
    return out;
  }
  bool hasLine(const std::string& text) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  bool hasLineMatching(const std::string& pattern) const {
    std::regex re(pattern);
    for (const auto& l : lines()) {
      if (std::regex_match(l, re)) return true;
    }
    return false;
  }
  int countLines(const std::string& text) const {
    auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), text));
  }
  bool nodeGot(std::uint8_t type, std::uint32_t id, const std::string& payload = "",
               FakeTunnelNode* node = nullptr) {
    return (node ? node : &node_)
        ->WaitForFrame(
            [&](const FakeTunnelNode::Received& f) {
              return f.type == type && f.id == id && f.payload == payload;
            },
            5s);
  }

  kv::testing::FakeAccountAPI api_;
  local::Manager m_;
  ActivityOwner owner_;
  FakeTunnelNode node_;
  std::shared_ptr<ActivityLog> log_ = std::make_shared<ActivityLog>();
  std::shared_ptr<DebugFile> debug_ = std::make_shared<DebugFile>();
  HostStates hosts_;
  std::shared_ptr<IoCore> io_ = std::make_shared<IoCore>();
  base::TaskGroup blocking_;
  IoRunner runner_{io_, 2};
  std::vector<std::shared_ptr<Client>> clients_;
};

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
  EXPECT_TRUE(eventually([&] {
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
  std::deque<local::FarwireRefreshResult> answers{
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
  EXPECT_TRUE(eventually([&] {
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
  EXPECT_TRUE(eventually([&] { return hasLine("server:12:tcp: reconnected to " + other); }));

  // The tunnel is gone: the client gives up and says why.
  second.DropLinks();
  EXPECT_TRUE(eventually([&] {
    return hasLine(
        "server:12:tcp: tunnel is no longer active (inactive) — stopping reconnect attempts");
  }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return gave_up;
  }));
  EXPECT_FALSE(c->Info().alive);
  EXPECT_EQ(asked, 3);
  c->Stop();
  c->Stop();
  EXPECT_EQ(countLines("[TCP] Tunnel stopped"), 1);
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
    return local::FarwireRefreshResult{.host = nowhere, .ok = true};
  };
  auto c = make({.local_port = 1, .protocol = "tcp", .refresh = refresh}, o);
  ASSERT_TRUE(c->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  auto dropped = std::chrono::steady_clock::now();
  node_.DropLinks();
  EXPECT_TRUE(eventually(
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
  EXPECT_TRUE(eventually([&] {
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
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return console.size() == 14u;
  }));
}

TEST_F(TunnelClientTest, SlowOrSilentLocalPeersAreLetGo) {
  LocalTcpServer hold(LocalTcpServer::Mode::kHold);
  LocalUdpEcho udp_echo;
  ClientOptions o = fast();
  o.inbound_buffers = 4;
  o.max_relays = 2;
  auto tcp = make({.local_port = hold.Port(), .protocol = "tcp"}, o);
  auto udp = make({.local_port = udp_echo.Port(), .protocol = "udp"}, o);
  ASSERT_TRUE(tcp->Start());
  ASSERT_TRUE(udp->Start());
  ASSERT_TRUE(node_.WaitForHandshakes(2, 5s));
  auto pub = node_.Expose("tun-1");

  // A local server that never reads: once its queue is full the relay goes.
  Player flooding(pub.tcp_port);
  std::thread writer([&] {
    try {
      for (int i = 0; i < 2000; ++i) flooding.Send(std::string(64 * 1024, 'p'));
    } catch (...) {
    }
  });
  EXPECT_TRUE(eventually([&] {
    return hasLineMatching(
        R"(#\d+ closed \[farwire\] inbound queue full \(local server too slow\) \| .*)");
  }));
  flooding.Close();
  writer.join();

  // Two relays at a time: a third player is turned away.
  Player a(pub.tcp_port), b(pub.tcp_port);
  ASSERT_TRUE(eventually([&] { return hold.Accepted() >= 3; }));
  Player c(pub.tcp_port);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(countLines("server:12:tcp: 2 connections relayed at once; refusing more"), 1);

  // A UDP peer silent for the idle time loses its session; its next datagram gets a new one.
  UdpPeer peer(pub.udp_port);
  peer.Send("one");
  ASSERT_EQ(peer.Receive(), "one");
  EXPECT_TRUE(
      eventually([&] { return hasLineMatching(R"(#\d+ closed \[farwire\] udp_idle_timeout)"); }));
  peer.Send("two");
  ASSERT_EQ(peer.Receive(), "two");
  auto ports = udp_echo.SourcePorts();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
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
  EXPECT_TRUE(eventually(
      [&] { return hasLine("server:12:tcp: send_queue_full for 1s; forcing control reconnect"); }));
  node_.StallReading(false);
  EXPECT_TRUE(node_.WaitForHandshakes(2, 10s));
  EXPECT_TRUE(hasLineMatching(R"(#\d+ closed \[link\] send to node failed: i/o error \| .*)"));
  EXPECT_TRUE(p.WaitClosed());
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
