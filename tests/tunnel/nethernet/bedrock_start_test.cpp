// A Bedrock server started by the server runtime with its tunnel in single-port mode, end to
// end on loopback: the stand-in account and agent APIs, the fake tunnel node, the real tunnel
// client with its NetherNet adapter, a stand-in Bedrock server (its signalling endpoint and UDP
// socket, and a server program run by the installer's start script) and a scripted player.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "local/manager.h"
#include "local/server_settings.h"
#include "session/secrets.h"
#include "support/build_paths.h"
#include "support/fake_bedrock.h"
#include "support/fake_tunnel_node.h"
#include "support/wait.h"
#include "tunnel/activity.h"
#include "tunnel/factory.h"
#include "tunnel/nethernet/adapter_fixture.h"
#include "tunnel/nethernet/bedrock_fixture.h"
#include "tunnel/nethernet/preflight.h"
#include "tunnel/nethernet/properties.h"
#include "tunnel/nethernet/stun_builder.h"

namespace kv::tunnel::nethernet {
namespace {

using namespace std::chrono_literals;
using kv::testing::FakeBedrock;
using kv::testing::FakeTunnelNode;
using testing::BedrockFixture;

class BedrockStartTest : public BedrockFixture {
 protected:
  void SetUp() override {
    BedrockFixture::SetUp();
    // The server program the start script runs: the stand-in game server (on Windows the
    // fixture's copy of it, which greets as Bedrock under that name).
#ifndef _WIN32
    kv::testing::WriteAll((folder_ / "bedrock_server").string(),
                          "#!/bin/bash\nexec '" + kv::testing::FakeGameServerPath() +
                              "' --banner '[INFO] Server started.'\n");
#endif
    writeFolder(bds_.HttpPort());
    original_ = properties();
    pub_ = node_.Expose("tun-12");
    auto rec = record(bds_.HttpPort(), node_.ControlAddr());
    rec["remote_port"] = pub_.udp_port;
    queueRecords({rec});

    ClientFactory::Options o;
    o.client.ping_first = 100ms;
    o.client.ping_every = 200ms;
    o.client.backoff_base = 50ms;
    o.client.backoff_max = 200ms;
    o.candidates = [] { return std::vector<std::string>{"127.0.0.1"}; };
    o.farwire = farwire_;
    registry_.SetFarwireConnectorFactory(std::make_shared<ClientFactory>(
        registry_, std::make_shared<ActivityLog>(), std::make_shared<DebugFile>(), o));
    registry_.SetAccountClient(client_);
    process_ = manager_->GetOrCreate(12, folder_.string(), "minecraft_bedrock", bds_.HttpPort());
  }
  void TearDown() override {
    manager_->KillAll();
    BedrockFixture::TearDown();
  }

  bool consoleHas(std::string_view text) {
    auto lines = process_->Tail(0);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::vector<FarwireConnectorInfo> links() {
    std::vector<FarwireConnectorInfo> out;
    registry_.WithFarwireTunnels([&](FarwireTunnels& all) {
      for (const auto& c : all["server:12"]) out.push_back(c->Info());
    });
    return out;
  }
  void stopServer() {
    ASSERT_TRUE(process_->Stop());
    ASSERT_TRUE(kv::testing::WaitUntil([&] { return !process_->IsRunning(); }, 20s));
  }

  FakeBedrock bds_;
  FakeTunnelNode node_;
  FakeTunnelNode::Public pub_;
  std::string original_;
  std::shared_ptr<local::Manager> manager_ = std::make_shared<local::Manager>(
      local::Manager::Options{.stop_grace = 5s, .store = std::make_shared<session::Store>()});
  Registry registry_{manager_, {.farwire = farwire_}};
  std::shared_ptr<local::Process> process_;
};

TEST_F(BedrockStartTest, PlayerJoinsThroughTheNodeAndSwitchingOffRestoresTheFile) {
  ASSERT_TRUE(process_->Start());
  ASSERT_TRUE(process_->IsRunning());
  EXPECT_TRUE(consoleHas(std::string("[farwire] ") + std::string(kLineReady)));
  EXPECT_EQ(properties(), rewriteBedrockSinglePort(original_, true).value());
  auto up = links();
  ASSERT_EQ(up.size(), 2u);
  for (const auto& l : up) {
    EXPECT_TRUE(l.nether_net);
    EXPECT_EQ(l.local_port, bds_.HttpPort());
  }
  ASSERT_TRUE(node_.WaitForHandshakes(2, 10s));

  // The player signals through the node's public TCP port...
  auto r = testing::Exchange(pub_.tcp_port,
                             testing::JoinRequest("player-1", testing::PlayerOffer("Pl4yer01")));
  ASSERT_EQ(r.Status(), 200) << r.raw;
  EXPECT_NE(r.Body().find("203.0.113.7 " + std::to_string(pub_.udp_port) + " typ host"),
            std::string::npos)
      << r.Body();
  // ...and talks UDP through its public UDP port once its check is through.
  testing::UdpPeer player;
  std::string check = testing::StunCheck(FakeBedrock::Ufrag(1), "Pl4yer01", FakeBedrock::kPassword);
  std::optional<std::pair<std::string, int>> stun;
  // The first datagram of a source opens the node's UDP session; resend until answered.
  ASSERT_TRUE(kv::testing::WaitUntil([&] {
    player.Send(pub_.udp_port, check);
    stun = player.Receive(300ms);
    return stun.has_value();
  }));
  EXPECT_EQ(stun->first.substr(0, 2), std::string("\x01\x01", 2));
  player.Send(pub_.udp_port, "ping");
  auto echo = player.Receive();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->first, "echo:ping");

  // While it runs prepared, the address it was prepared with is no change; another one asks
  // for a restart, once, and leaves the file as the start made it.
  const std::string changed = "[farwire] " + std::string(kNoticeChanged);
  registry_.Bedrock().NotifyBedrockTunnelChange(*process_, "203.0.113.7:41012");
  EXPECT_FALSE(consoleHas(changed));
  EXPECT_TRUE(registry_.Bedrock().StateOf(12).prepared);
  registry_.Bedrock().NotifyBedrockTunnelChange(*process_, "203.0.113.7:41099");
  registry_.Bedrock().NotifyBedrockTunnelChange(*process_, "203.0.113.7:41099");
  auto lines = process_->Tail(0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), changed), 1);
  EXPECT_FALSE(registry_.Bedrock().StateOf(12).prepared);
  EXPECT_EQ(properties(), rewriteBedrockSinglePort(original_, true).value());

  // The owner turns single-port off and restarts: the file comes back byte for byte, and the
  // stored tunnel runs without the adapter.
  ASSERT_TRUE(local::SetBedrockSinglePortEnabled(folder_.string(), false));
  stopServer();
  ASSERT_TRUE(process_->Start());
  EXPECT_EQ(properties(), original_);
  EXPECT_TRUE(consoleHas(std::string("[farwire] ") + std::string(kLineExistingConnected)));
  up = links();
  ASSERT_EQ(up.size(), 2u);
  for (const auto& l : up) EXPECT_FALSE(l.nether_net);

  // The program's exit takes the tunnel down with the server.
  manager_->KillAll();
  EXPECT_FALSE(registry_.HasFarwireTunnel("server:12"));
  EXPECT_FALSE(process_->IsRunning());
}

TEST_F(BedrockStartTest, AFailedRecheckStopsTheTunnelAndTheServerStartsAnyway) {
  // The user saves server.properties while the start waits on the agent's second answer.
  onRecordRead(2, [&] { kv::testing::WriteAll(propertiesPath(), original_ + "motd=x\r\n"); });
  ASSERT_TRUE(process_->Start());
  EXPECT_TRUE(process_->IsRunning());
  EXPECT_TRUE(consoleHas(std::string("[farwire] ") + std::string(kUnavailableHead) +
                         std::string(kErrChangedDuringPreparation) +
                         std::string(kUnavailableTail)));
  EXPECT_FALSE(registry_.HasFarwireTunnel("server:12"));
  EXPECT_EQ(properties(), original_ + "motd=x\r\n");
  EXPECT_FALSE(registry_.Bedrock().StateOf(12).prepared);

  // While it runs, a removed tunnel gives its notice once.
  registry_.Bedrock().NotifyBedrockTunnelChange(*process_, "");
  registry_.Bedrock().NotifyBedrockTunnelChange(*process_, "");
  auto lines = process_->Tail(0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[farwire] " + std::string(kNoticeRestored)), 1);
  // A new address gives the other notice, once.
  registry_.Bedrock().NotifyBedrockTunnelChange(*process_, "203.0.113.9:41000");
  registry_.Bedrock().NotifyBedrockTunnelChange(*process_, "203.0.113.9:41000");
  lines = process_->Tail(0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[farwire] " + std::string(kNoticeChanged)), 1);
}

// Every re-check after the single-port tunnel came up, each failing in turn while a start waits
// on the agent's second answer: the tunnel goes down again, the console says why, the server
// runs anyway and server.properties keeps its lines; with the setting turned off meanwhile the
// stored tunnel comes up without the adapter.
TEST_F(BedrockStartTest, EachFailedRecheckStopsTheTunnelAndTheStartFallsBack) {
  struct Case {
    const char* what;
    std::function<void()> arrange;  // before the start
    int read = 2;                   // the agent read of the start during which `during` runs
    std::function<void()> during;
    std::string_view error;
    bool fallback = false;  // the stored tunnel runs without the adapter afterwards
  };
  auto rec = record(bds_.HttpPort(), node_.ControlAddr());
  rec["remote_port"] = pub_.udp_port;
  const Case cases[] = {
      {"the account points at another tunnel", nullptr, 1,
       [&] {
         api_.UpdateAccount(testing::kOwner,
                            [](auto& a) { a.server_tunnels[12]["tunnel_id"] = "tun-13"; });
       },
       kErrAssignmentChanged},
      {"the allocation moved",
       [&] {
         auto moved = rec;
         moved["config_epoch"] = 4;
         queueRecords({rec, moved});
       },
       2, nullptr, kErrAllocationChanged},
      {"the owner signed in again", nullptr, 2,
       [&] { ASSERT_TRUE(client_->Login(Context::Background(), testing::kOwner, "pw")); },
       kErrAllocationChanged},
      {"another Farwire link", nullptr, 2,
       [&] { ASSERT_TRUE(session::SaveFarwireToken(*store_, "fw-other")); }, kErrAllocationChanged},
      {"single-port switched off", nullptr, 2,
       [&] { ASSERT_TRUE(local::SetBedrockSinglePortEnabled(folder_.string(), false)); },
       kErrModeChanged, true},
      {"server.properties saved", nullptr, 2,
       [&] { kv::testing::WriteAll(propertiesPath(), original_ + "motd=x\r\n"); },
       kErrChangedDuringPreparation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kv::testing::WriteAll(propertiesPath(), original_);
    ASSERT_TRUE(session::SaveFarwireToken(*store_, "fw-token"));
    ASSERT_TRUE(local::SetBedrockSinglePortEnabled(folder_.string(), true));
    api_.UpdateAccount(testing::kOwner,
                       [](auto& a) { a.server_tunnels[12]["tunnel_id"] = "tun-12"; });
    queueRecords({rec});
    if (c.arrange) c.arrange();
    if (c.during) onRecordRead(recordReads() + c.read, c.during);
    const std::string before = properties();
    const auto lines_before = process_->Tail(0).size();

    ASSERT_TRUE(process_->Start());
    EXPECT_TRUE(process_->IsRunning());
    auto lines = process_->Tail(0);
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(lines_before));
    const std::string notice = "[farwire] " + std::string(kUnavailableHead) + std::string(c.error) +
                               std::string(kUnavailableTail);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), notice), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[farwire] " + std::string(kLineReady)), 0);
    EXPECT_FALSE(registry_.Bedrock().StateOf(12).prepared);
    auto up = links();
    if (c.fallback) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(),
                           "[farwire] " + std::string(kLineExistingConnected)),
                1);
      ASSERT_EQ(up.size(), 2u);
      for (const auto& l : up) EXPECT_FALSE(l.nether_net);
    } else {
      EXPECT_TRUE(up.empty());
    }
    if (c.error == kErrChangedDuringPreparation) {
      EXPECT_EQ(properties(), original_ + "motd=x\r\n");
    } else {
      EXPECT_EQ(properties(), before);
    }
    stopServer();
    registry_.StopFarwireTunnel("server:12");
  }
}

}  // namespace
}  // namespace kv::tunnel::nethernet
