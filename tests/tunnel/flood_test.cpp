// A real daemon under a low descriptor limit whose web-panel tunnel a node floods with UDP
// peers: the tunnel takes no more sockets than its share, and the panel keeps answering.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "net/http_client.h"
#include "support/fake_account_api.h"
#include "support/fake_tunnel_node.h"
#include "support/run_binary.h"
#include "support/temp_config.h"

namespace kv::tunnel {
namespace {

namespace fs = std::filesystem;
using kv::testing::Child;
using kv::testing::FakeTunnelNode;
using namespace std::chrono_literals;

constexpr const char* kEmail = "host@example.com";

// Open descriptors of a process, and how many of them are sockets.
struct Descriptors {
  int all = 0;
  int sockets = 0;
};
Descriptors descriptorsOf(int pid) {
  Descriptors d;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    d.all++;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) d.sockets++;
  }
  return d;
}

class TunnelFloodTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    fs::create_directories(config_.ConfigDir());
    port_ = kv::testing::FreePort();
    api_.AddAccount({.id = 1, .email = kEmail, .password = "pw"});
    api_.AcceptAll();
    kv::testing::WriteAll(
        config_.ConfigDir() + "/session.json",
        base::DumpJson(base::Json{
            {"email", kEmail}, {"token", api_.IssueToken(kEmail)}, {"device_id", "device-1"}}));
    kv::testing::WriteAll(config_.ConfigDir() + "/prefs.json",
                          "{\"webpanel_port\": \"" + std::to_string(port_) + "\"}");
    // The panel's own tunnel, which the daemon brings back up at start.
    std::string control = node_.ControlAddr();
    api_.UpdateAccount(kEmail, [&](kv::testing::FakeAccount& a) {
      a.service_tunnels = base::Json::array({{{"id", 1},
                                              {"device_id", "device-1"},
                                              {"tunnel_id", "tun-panel"},
                                              {"type", "webpanel"},
                                              {"status", "active"},
                                              {"control_host", control},
                                              {"control_token", "ctl-1"}}});
    });
  }

  // The panel answers a request within a few seconds.
  bool panelAnswers() {
    net::HttpClient::Request req{.url = "http://127.0.0.1:" + std::to_string(port_) + "/",
                                 .timeout = 5s};
    auto r = net::HttpClient().Do(Context::Background(), req);
    return r.has_value() && r->status > 0;
  }

  kv::testing::FakeAccountAPI api_;
  // UDP peers of the tunnel travel on its one (TCP) link.
  FakeTunnelNode node_{{.udp_over_tcp_link = true}};
  int port_ = 0;
};

TEST_F(TunnelFloodTest, ThePanelAnswersThroughAFloodOfUdpPeersUnderALowDescriptorLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "the limit is a shell's ulimit -n and the count is /proc's: Windows has no "
                  "per-process descriptor limit (the budget's caps for its 16 million handles "
                  "are RelayBudgetTest's)";
#endif
  kv::testing::RunOptions opts{.env = config_.Env(), .program = "/bin/sh"};
  for (const auto& [k, v] : api_.Env()) opts.env[k] = v;
  // As `ulimit -n 1024` in a shell: soft and hard limit both.
  Child daemon({"-c", "ulimit -n 1024 && exec \"$0\" daemon", kv::testing::KestrovaBinaryPath()},
               opts);
  ASSERT_TRUE(daemon.WaitForOut("kestrova daemon: web panel on http://", 30s)) << daemon.Err();
  ASSERT_TRUE(node_.WaitForHandshakes(1, 30s)) << daemon.Err();
  ASSERT_TRUE(panelAnswers());

  // 5,000 peers, each with one datagram for the panel's port, twice over; the panel is asked
  // in between and after.
  const std::string datagram(200, 'f');
  for (std::uint32_t round = 0; round < 2; ++round) {
    ASSERT_TRUE(node_.FloodUDP("tun-panel", "tcp", 10'000 + round * 5'000, 5'000, datagram));
    // The flood reaches the daemon: its share of sockets is taken, and no more.
    Descriptors d;
    auto until = std::chrono::steady_clock::now() + 20s;
    while ((d = descriptorsOf(daemon.Pid())).sockets <= 150 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(d.sockets, 150) << "round " << round;
    EXPECT_TRUE(panelAnswers()) << "round " << round;
    d = descriptorsOf(daemon.Pid());
    EXPECT_LT(d.all, 1024 - 256) << "round " << round;
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(panelAnswers());
  // The tunnel is still up.
  EXPECT_EQ(node_.Links(), 1);
  EXPECT_EQ(node_.Handshakes().size(), 1u);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(20s), 0) << daemon.Err();
}

}  // namespace
}  // namespace kv::tunnel
