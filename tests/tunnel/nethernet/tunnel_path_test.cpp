// The whole road of a Bedrock player in single-port mode, on loopback: the player speaks to the
// public ports of a stand-in tunnel node, two tunnel clients carry its TCP and UDP to the
// adapter's loopback ports, and the adapter signals with a fake BDS and routes the UDP.
#include <gtest/gtest.h>

#include "support/fake_tunnel_node.h"
#include "tunnel/client.h"
#include "tunnel/factory.h"
#include "tunnel/host_state.h"
#include "tunnel/nethernet/adapter_fixture.h"
#include "tunnel/nethernet/stun_builder.h"

namespace kv::tunnel::nethernet {
namespace {

using namespace testing;
using kv::testing::FakeBedrock;
using kv::testing::FakeTunnelNode;

TEST(NetherNetTunnelPathTest, PlayerSignalsAndTalksThroughTheTunnel) {
  auto core = std::make_shared<IoCore>();
  IoRunner runner(core, 2);
  FakeTunnelNode node;
  FakeBedrock bds;
  std::mutex mu;
  std::vector<std::string> lines;
  auto pub = node.Expose("tun-1");
  AdapterOptions opts;
  opts.clean_interval = 200ms;
  auto made = NewNetherNetAdapter(
      core->io,
      tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                    static_cast<unsigned short>(bds.HttpPort())),
      [&](const Context&, PublicDone done) {
        done(udp::endpoint(asio::ip::make_address("203.0.113.7"),
                           static_cast<unsigned short>(pub.udp_port)));
      },
      [&](const std::string& line) {
        std::lock_guard lk(mu);
        lines.push_back(line);
      },
      opts);
  ASSERT_TRUE(made);
  auto& adapter = **made;

  auto client = [&](const std::string& protocol, int port) {
    ClientEnv env;
    env.io = core;
    env.host_state = std::make_shared<HostState>();
    env.candidates = [] { return std::vector<std::string>{"127.0.0.1"}; };
    env.run_blocking = [](std::function<void()>) { return false; };
    return Client::Make({.key = "server:12:" + protocol,
                         .tunnel_id = "tun-1",
                         .control_host = node.ControlAddr(),
                         .control_token = "ctl-1",
                         .local_port = port,
                         .local_host = "127.0.0.1",
                         .protocol = protocol},
                        std::move(env));
  };
  auto tcp_link = client("tcp", adapter.TCPPort());
  auto udp_link = client("udp", adapter.UDPPort());
  ASSERT_TRUE(tcp_link->Start());
  ASSERT_TRUE(udp_link->Start());
  ASSERT_TRUE(node.WaitForHandshakes(2, 10s));  // the node knows both links before players come

  // Signalling through the node's public TCP port.
  auto r = Exchange(pub.tcp_port, JoinRequest("player-1", PlayerOffer("Pl4yer01")));
  ASSERT_EQ(r.Status(), 200) << r.raw <<
      [&] {
        std::lock_guard lk(mu);
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
      }() << "node frames: " << node.Frames().size()
                             << " bds: " << bds.Http().Requests().size();
  EXPECT_NE(r.Body().find("a=candidate:farwire 1 UDP 2130706431 203.0.113.7 " +
                          std::to_string(pub.udp_port) + " typ host\r\n"),
            std::string::npos)
      << r.Body();
  const int bridge = CandidatePort(bds.Offers().back());

  // UDP through the node's public UDP port: dropped until the check, then both ways.
  UdpPeer player;
  player.Send(pub.udp_port, "unchecked");
  std::string check = StunCheck(FakeBedrock::Ufrag(1), "Pl4yer01", FakeBedrock::kPassword);
  // The first datagram opens the client's UDP session; give the router time to drop it.
  ASSERT_TRUE(kv::testing::WaitUntil([&] {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.find("unassociated=1.") != std::string::npos) return true;
    }
    return false;
  }));
  player.Send(pub.udp_port, check);
  auto stun = player.Receive();
  ASSERT_TRUE(stun);
  EXPECT_EQ(stun->first.substr(0, 2), std::string("\x01\x01", 2));
  player.Send(pub.udp_port, "ping");
  auto echo = player.Receive();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->first, "echo:ping");
  bool bds_saw_check = false;
  for (const auto& d : bds.Received()) bds_saw_check |= d.bytes == check && d.from_port == bridge;
  EXPECT_TRUE(bds_saw_check);
  for (const auto& d : bds.Received()) EXPECT_NE(d.bytes, "unchecked");

  tcp_link->Stop();
  udp_link->Stop();
  adapter.Close();
  EXPECT_EQ(adapter.Stats().open_sockets, 0);
  runner.Finish();
}

}  // namespace
}  // namespace kv::tunnel::nethernet
