// The tunnel registry with the real tunnel client behind it, against the fake node.
#include "tunnel/factory.h"

#include <gtest/gtest.h>

#include "api/client.h"
#include "platform/files.h"
#include "session/store.h"
#include "support/fake_account_api.h"
#include "support/fake_tunnel_node.h"
#include "support/status_text.h"
#include "support/temp_config.h"
#include "support/wait.h"
#include "tunnel/local_servers.h"
#include "tunnel/registry.h"

namespace kv::tunnel {
namespace {

using kv::testing::FakeTunnelNode;
using testing::ClosedPort;  // local servers
using testing::LocalTcpServer;
using testing::LocalUdpEcho;
using testing::Player;
using testing::UdpPeer;
using namespace std::chrono_literals;

bool factoryEventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

using kv::testing::ErrorOf;

class TunnelFactoryTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 7, .email = "alice@example.com", .password = "pw"});
    const session::Store store;
    auto st = store.Load();
    ASSERT_TRUE(st);
    st->email = "alice@example.com";
    st->token = api_.IssueToken("alice@example.com");
    auto client = std::make_shared<api::Client>(
        api::NewAccountHTTPClient(), *st, "pw",
        api::ClientOptions{.base_url = api_.URL(), .store = std::make_shared<session::Store>()});
    ASSERT_TRUE(client->GetMe(Context::Background()));
    m_->SetAccountClient(client);

    ClientFactory::Options o;
    o.client.ping_first = 100ms;
    o.client.ping_every = 200ms;
    o.client.backoff_base = 50ms;
    o.client.backoff_max = 200ms;
    o.candidates = [] { return std::vector<std::string>{"127.0.0.1"}; };
    o.fetch_token = [this](const Context& ctx, const std::string& id) -> Result<std::string> {
      std::lock_guard lk(mu_);
      if (!fetched_.empty()) return fetched_;
      return FetchControlToken(ctx, id,
                               std::make_shared<api::FarwireRouter>(api::FarwireRouter::Options{
                                   .store = std::make_shared<session::Store>()}));
    };
    m_->SetFarwireConnectorFactory(std::make_shared<ClientFactory>(*m_, log_, debug_, o));
    m_->SetFarwireTelemetry(
        {.session_start = [this](const std::string& k,
                                 const std::string& p) { event("start " + k + " " + p); },
         .session_end = [this](const std::string& k,
                               const std::string& r) { event("end " + k + " " + r); },
         .start_failed = [this](const std::string& k,
                                const std::string& e) { event("failed " + k + " " + e); }});
    owner_ = CaptureActivityOwner(*m_);
  }

  api::TunnelInfo record(const std::string& protocol = "tcp") {
    api::TunnelInfo t;
    t.id = "41";
    t.tunnel_id = "tun-1";
    t.control_host = node_.ControlAddr();
    t.control_token = "ctl-1";
    t.protocol = protocol;
    return t;
  }
  void event(const std::string& e) {
    std::lock_guard lk(mu_);
    events_.push_back(e);
  }
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : log_->ForTunnel(*m_, 12, "tun-1", owner_)) out.push_back(e.text);
    return out;
  }
  bool hasLine(const std::string& l) {
    auto all = lines();
    return std::find(all.begin(), all.end(), l) != all.end();
  }
  std::vector<std::string> registered(const std::string& key) {
    std::vector<std::string> out;
    m_->WithFarwireTunnels([&](FarwireTunnels& t) {
      if (auto it = t.find(key); it != t.end()) {
        for (const auto& c : it->second) out.push_back(c->LinkKey());
      }
    });
    return out;
  }

  kv::testing::FakeAccountAPI api_;
  FakeTunnelNode node_;
  std::shared_ptr<ActivityLog> log_ = std::make_shared<ActivityLog>();
  std::shared_ptr<DebugFile> debug_ = std::make_shared<DebugFile>();
  std::mutex mu_;
  std::vector<std::string> events_;
  std::string fetched_;
  ActivityOwner owner_;
  // Last: goes first, and with it the tunnel client and everything it runs.
  std::unique_ptr<Registry> m_ = std::make_unique<Registry>(nullptr);
};

TEST_F(TunnelFactoryTest, ATunnelComesUpWithEveryLinkAndGoesWithItsKey) {
  LocalTcpServer game;
  LocalUdpEcho game_udp(static_cast<unsigned short>(game.Port()));
  LocalTcpServer query;
  auto t = record("both");
  api::FarwireExtraPort ep;
  ep.id = "ep1";
  ep.local_port = query.Port();
  ep.remote_port = 41000;
  ep.protocol = "tcp";
  t.extra_ports = {ep};
  ASSERT_EQ(ErrorOf(m_->StartFarwireTunnel("server:12", game.Port(), "", {}, t)), "");
  EXPECT_EQ(registered("server:12"), (std::vector<std::string>{"server:12:tcp", "server:12:udp",
                                                               "server:12:extra:ep1:tcp"}));
  ASSERT_TRUE(node_.WaitForHandshakes(3, 5s));
  auto hs = node_.Handshakes();
  std::sort(hs.begin(), hs.end());
  EXPECT_EQ(hs, (std::vector<std::string>{
                    R"({"control_token":"ctl-1","extra_port_id":"ep1","protocol":"tcp",)"
                    R"("remote_port":41000,"tunnel_id":"tun-1"})",
                    R"({"control_token":"ctl-1","protocol":"tcp","tunnel_id":"tun-1"})",
                    R"({"control_token":"ctl-1","protocol":"udp","tunnel_id":"tun-1"})",
                }));
  EXPECT_TRUE(m_->HasFarwireTunnel("server:12"));

  Player player(node_.Expose("tun-1").tcp_port);
  player.Send("main");
  EXPECT_EQ(player.Read(4), "main");
  Player extra(node_.Expose("tun-1/ep1").tcp_port);
  extra.Send("extra");
  EXPECT_EQ(extra.Read(5), "extra");
  UdpPeer peer(node_.Expose("tun-1").udp_port);
  peer.Send("dgram");
  EXPECT_EQ(peer.Receive(), "dgram");
  EXPECT_TRUE(hasLine("[UDP] Connected; forwarding to local port " + std::to_string(game.Port())));

  m_->StopFarwireTunnel("server:12");
  EXPECT_TRUE(node_.WaitForLinks(0, 5s));
  EXPECT_FALSE(m_->HasFarwireTunnel("server:12"));
  EXPECT_EQ(events(),
            (std::vector<std::string>{"start server:12 both", "end server:12 user_stop"}));
}

TEST_F(TunnelFactoryTest, AStartThatCannotComeUpSaysWhyAndLeavesTheRunningLinksAlone) {
  ASSERT_EQ(ErrorOf(m_->StartFarwireTunnel("server:12", 25565, "tcp", {}, record())), "");
  // The node counts a link when it accepts it and its handshake only once the bytes arrive.
  ASSERT_TRUE(node_.WaitForLinks(1, 5s));
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string name;
    std::function<void(api::TunnelInfo&)> edit;
    std::string error;
    std::string event;
  } cases[] = {
      {"node refuses", [&](auto& t) { t.control_host = closed; },
       "dial tcp " + closed + ": connection refused", "failed server:12 connect_failed_tcp"},
      {"no token and no linked account", [](auto& t) { t.control_token = " "; },
       "no control token for this tunnel: farwire is not linked on this machine (no service "
       "token is stored)"},
      {"single port over udp",
       [](auto& t) {
         t.protocol = "udp";
         t.nethernet_single_port = true;
       },
       "NetherNet single-port mode requires a Both tunnel"},
      {"single port without a public address to advertise",
       [](auto& t) {
         t.protocol = "both";
         t.game_preset = api::FwGamePreset{.slug = "minecraft-bedrock-nethernet"};
         t.connection_host = "";
       },
       "NetherNet requires the tunnel's public connection_host and remote_port"},
  };
  for (const auto& c : cases) {
    auto t = record();
    c.edit(t);
    EXPECT_EQ(ErrorOf(m_->StartFarwireTunnel("server:12", 25565, "", {}, t)), c.error) << c.name;
    auto ev = events();
    if (!c.event.empty()) {
      EXPECT_EQ(ev.back(), c.event) << c.name;
    }
  }
  EXPECT_EQ(registered("server:12"), std::vector<std::string>{"server:12:tcp"});
  EXPECT_EQ(node_.Links(), 1);
  EXPECT_EQ(node_.Handshakes().size(), 1u);
  EXPECT_EQ(events(), (std::vector<std::string>{"start server:12 tcp",
                                                "failed server:12 connect_failed_tcp"}));

  // A token the agent API hands out is used, and the new links replace the old.
  {
    std::lock_guard lk(mu_);
    fetched_ = "fetched-1";
  }
  auto t = record();
  t.control_token = "";
  ASSERT_EQ(ErrorOf(m_->StartFarwireTunnel("server:12", 25565, "", {}, t)), "");
  ASSERT_TRUE(node_.WaitForHandshakes(2, 5s));
  EXPECT_EQ(node_.Handshakes()[1],
            R"({"control_token":"fetched-1","protocol":"tcp","tunnel_id":"tun-1"})");
  EXPECT_TRUE(node_.WaitForLinks(1, 5s));
}

TEST_F(TunnelFactoryTest, ALinkThatGivesUpTakesItsTunnelOutOfTheRegistry) {
  auto refresh = [](const Context&) {
    return FarwireRefreshResult{.stop = true, .stop_reason = "deleted"};
  };
  auto t = record();
  t.local_host = "8.8.8.8";
  ASSERT_EQ(ErrorOf(m_->StartFarwireTunnel("server:12", 25565, "tcp", refresh, t)), "");
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  // A local host outside this PC's networks is not dialled; the tunnel discovers instead.
  std::string rejected =
      "server:12: invalid local_host \"8.8.8.8\" from API (loopback/RFC1918/RFC6598 IPs only) — "
      "using auto discovery";
  EXPECT_TRUE(hasLine(rejected));
  debug_->Flush();
  auto debug = platform::ReadFile(debug_->Path());
  ASSERT_TRUE(debug);
  EXPECT_NE(debug->find("[farwire] " + rejected + "\n"), std::string::npos);

  node_.DropLinks();
  EXPECT_TRUE(factoryEventually([&] { return !m_->HasFarwireTunnel("server:12"); }));
  EXPECT_TRUE(
      hasLine("server:12:tcp: tunnel is no longer active (deleted) — stopping reconnect attempts"));
  EXPECT_TRUE(factoryEventually([&] {
    return events() ==
           std::vector<std::string>{"start server:12 tcp", "end server:12 reconnect_gave_up"};
  }));
}

TEST_F(TunnelFactoryTest, EveryTunnelOfTheProcessDrawsOnOneBudgetFromItsDescriptorLimit) {
  // 672 descriptors: the reserve leaves 16 relays and 16 UDP peers for every tunnel together.
  ClientFactory::Options o;
  o.candidates = [] { return std::vector<std::string>{"127.0.0.1"}; };
  o.descriptor_limit = 672;
  auto factory = std::make_shared<ClientFactory>(*m_, log_, debug_, o);
  m_->SetFarwireConnectorFactory(factory);
  ASSERT_EQ(factory->Budget()->caps().relays, 16u);
  LocalTcpServer game;
  auto a = record();
  auto b = record();
  b.tunnel_id = "tun-2";
  ASSERT_EQ(ErrorOf(m_->StartFarwireTunnel("server:12", game.Port(), "tcp", {}, a)), "");
  ASSERT_EQ(ErrorOf(m_->StartFarwireTunnel("server:13", game.Port(), "tcp", {}, b)), "");
  ASSERT_TRUE(node_.WaitForHandshakes(2, 5s));
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < 10; ++i) {
    players.push_back(std::make_unique<Player>(node_.Expose("tun-1").tcp_port));
    players.push_back(std::make_unique<Player>(node_.Expose("tun-2").tcp_port));
  }
  // Sixteen are relayed, the four beyond are turned away, whichever tunnel they came by.
  EXPECT_TRUE(kv::testing::WaitUntil([&] { return game.Accepted() == 16; }, 10s));
  auto closed = [&] {
    int n = 0;
    for (auto& p : players) n += p->WaitClosed(1ms) ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(kv::testing::WaitUntil([&] { return closed() == 4; }, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(closed(), 4);
  EXPECT_EQ(factory->Budget()->Relays(), 16u);
  m_->StopFarwireTunnels();
  EXPECT_EQ(factory->Budget()->Relays(), 0u);
}

TEST_F(TunnelFactoryTest, ExtraPortRelaysJoinTheTunnelsLinesAndLocalHost) {
  LocalUdpEcho echo;
  auto t = record();
  t.local_host = " LOCALHOST ";
  ASSERT_EQ(ErrorOf(m_->StartFarwireTunnel("server:12", 25565, "tcp", {}, t)), "");
  // The extra port's handshake is to come second.
  ASSERT_TRUE(node_.WaitForHandshakes(1, 5s));
  api::FarwireExtraPort ep;
  ep.id = " ep9 ";
  ep.local_port = echo.Port();
  ep.remote_port = 41009;
  ep.protocol = "udp";
  ASSERT_EQ(
      ErrorOf(m_->StartExtraPortRelay("server:12", "tun-1", node_.ControlAddr(), "ctl-1", ep)), "");
  ASSERT_TRUE(node_.WaitForHandshakes(2, 5s));
  EXPECT_EQ(node_.Handshakes()[1],
            R"({"control_token":"ctl-1","extra_port_id":"ep9","protocol":"udp",)"
            R"("remote_port":41009,"tunnel_id":"tun-1"})");
  EXPECT_TRUE(hasLine("[UDP] Connected; forwarding to local port " + std::to_string(echo.Port())));
  std::string local_host;
  m_->WithFarwireTunnels(
      [&](FarwireTunnels& all) { local_host = all["server:12"].back()->Info().local_host; });
  EXPECT_EQ(local_host, "127.0.0.1");
  UdpPeer peer(node_.Expose("tun-1/ep9").udp_port);
  peer.Send("relayed");
  EXPECT_EQ(peer.Receive(), "relayed");
  EXPECT_EQ(registered("server:12"),
            (std::vector<std::string>{"server:12:tcp", "server:12:extra:ep9:udp"}));

  // The registry goes away with the links still up: everything stops with it, and nothing of
  // the tunnel relays any more.
  ASSERT_EQ(node_.Links(), 2);
  m_.reset();
  EXPECT_TRUE(node_.WaitForLinks(0, 5s));
  EXPECT_EQ(echo.SourcePorts().size(), 1u);
  peer.Send("after");
  EXPECT_FALSE(peer.Receive(300ms).has_value());
  EXPECT_EQ(echo.SourcePorts().size(), 1u);
}

}  // namespace
}  // namespace kv::tunnel
