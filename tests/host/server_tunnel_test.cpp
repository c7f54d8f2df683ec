// The bring-up of a server's tunnel: waiting for the account to report it active, the local
// connector, the console lines, and the daemon starting it for a terminal UI in client mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "base/json.h"
#include "host/control.h"
#include "host/host_fixture.h"
#include "service/control.h"
#include "support/fake_tunnels.h"

namespace kv::host {
namespace {

using kv::testing::FakeAccount;
using kv::testing::FakeTunnelFactory;
using testing::kOwner;
using testing::WaitUntil;
using namespace std::chrono_literals;

bool hasLine(local::Process& p, const std::string& line) {
  for (const auto& l : p.Tail(0)) {
    if (l == line) return true;
  }
  return false;
}

int countLines(local::Process& p, const std::string& line) {
  int n = 0;
  for (const auto& l : p.Tail(0)) n += l == line;
  return n;
}

base::Json tunnelRecord(const std::string& status) {
  return {{"success", true},
          {"tunnel_id", "tun-11"},
          {"status", status},
          {"protocol", "udp"},
          {"control_host", " node-7.example:7000 "},
          {"control_token", "ctl-11"},
          {"connection_address", "play.example.net:41011"}};
}

// A Host whose bring-ups poll every 20 ms, tell the console to wait after 100 ms and give up
// after 2 s (a loaded machine can take most of a second for the three reads that turn a tunnel
// active); the daemon's control channel in front of it.
class ServerTunnelTest : public testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    host_.reset();
    auto opts = Options();
    opts.server_tunnels = {.poll = 20ms, .waiting_notice = 100ms, .timeout = 2s};
    host_ = std::make_unique<Host>(client_, manager_, opts);
    registry_->SetFarwireConnectorFactory(factory_);
    auto stop = service::StartControl(ControlHandler(*host_, [] { return true; }), nullptr);
    ASSERT_TRUE(stop.has_value()) << stop.error().What();
    stop_control_ = std::move(*stop);
  }
  void TearDown() override {
    if (stop_control_) (void)stop_control_();
    testing::HostTest::TearDown();
  }

  void SetTunnel(base::Json record) {
    api_.UpdateAccount(kOwner, [&](FakeAccount& a) { a.server_tunnels[11] = record; });
  }
  api::Server Server11(const std::string& slug = "minecraft_bedrock", int port = 19132) {
    api::Server s;
    s.id = 11;
    s.path = Folder(11);
    s.game_slug = slug;
    s.port = port;
    return s;
  }
  std::shared_ptr<local::Process> BringUp(const api::Server& s, std::function<bool()> wanted = {}) {
    host_->Tunnels().BringUpServerTunnel(Context::Background(), 11, s, wanted);
    return manager_->Get(11);
  }

  std::shared_ptr<FakeTunnelFactory> factory_ = std::make_shared<FakeTunnelFactory>();
  service::ControlStop stop_control_;
};

TEST_F(ServerTunnelTest, AnActiveTunnelGetsItsConnectorAndTheConsoleItsAddress) {
  SetTunnel(tunnelRecord("Active"));
  auto p = BringUp(Server11());
  ASSERT_TRUE(p);
  auto start = factory_->LastStart("server:11");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->request.tunnel_id, "tun-11");
  EXPECT_EQ(start->request.control_host, "node-7.example:7000");
  EXPECT_EQ(start->request.local_port, 19132);
  EXPECT_EQ(start->request.protocol, "udp");  // the record names no game protocol
  EXPECT_TRUE(hasLine(*p, "[farwire] Public address: play.example.net:41011"));
  EXPECT_TRUE(hasLine(*p, "[farwire] Local connector running."));
  EXPECT_EQ(host_->Reachability().GameTunnelAddress(11), "play.example.net:41011");
}

TEST_F(ServerTunnelTest, TheWaitEndsOnActiveOnAFailureOrAfterItsTime) {
  // Pending for a while, then active.
  std::atomic<int> reads{0};
  api_.OnCall("GET /api/v1/tunnels", [&](const net::Request&) {
    if (++reads == 3) SetTunnel(tunnelRecord("active"));
  });
  SetTunnel(tunnelRecord("pending"));
  auto p = BringUp(Server11());
  EXPECT_GE(reads.load(), 3);
  EXPECT_TRUE(registry_->HasFarwireTunnel("server:11"));
  registry_->StopFarwireTunnel("server:11");

  // A status outside the known ones ends the wait at once.
  SetTunnel(tunnelRecord("error"));
  int before = reads.load();
  BringUp(Server11());
  EXPECT_EQ(reads.load(), before + 1);
  EXPECT_TRUE(hasLine(*p, "[farwire] Tunnel failed to activate (status: error)."));
  EXPECT_FALSE(registry_->HasFarwireTunnel("server:11"));

  // One that stays pending: the waiting line once, then the time-out naming the status. (A slow
  // machine may have shown the line during the first bring-up already.)
  const std::string waiting = "[farwire] [waiting] The tunnel is still being set up, please wait.";
  const int waiting_before = countLines(*p, waiting);
  SetTunnel(tunnelRecord("pending"));
  BringUp(Server11());
  EXPECT_EQ(countLines(*p, waiting), waiting_before + 1);
  EXPECT_TRUE(hasLine(
      *p, "[farwire] Timed out waiting for the tunnel to become active (status: pending)."));
  EXPECT_FALSE(registry_->HasFarwireTunnel("server:11"));
}

TEST_F(ServerTunnelTest, ABringUpNoLongerWantedEndsSilently) {
  SetTunnel(tunnelRecord("pending"));
  std::atomic<int> reads{0};
  api_.OnCall("GET /api/v1/tunnels", [&](const net::Request&) { ++reads; });
  auto p = BringUp(Server11(), [&] { return reads.load() < 2; });
  EXPECT_EQ(reads.load(), 2);
  EXPECT_FALSE(registry_->HasFarwireTunnel("server:11"));
  // Nothing about the outcome: no failure, no time-out. (A slow machine may take longer than
  // the waiting notice's 100 ms over the two reads.)
  for (const auto& l : p->Tail(0)) {
    if (l.find("[waiting]") != std::string::npos) continue;
    EXPECT_EQ(l.find("[farwire]"), std::string::npos) << l;
  }
}

TEST_F(ServerTunnelTest, RustServersHearAboutTheirQueryPort) {
  SetTunnel(tunnelRecord("active"));
  const std::string notice =
      "[farwire] Heads up: Rust announces its query port (28017/UDP) to the Steam master server, "
      "and the tunnel publishes a different public port for it, so this server will not show up "
      "in the in-game browser while the tunnel is on. Joining by the address above works.";
  auto p = BringUp(Server11("rust", 28015));
  EXPECT_EQ(countLines(*p, notice), 1);
  // Without a port there is nothing to connect: the connector is refused before any notice.
  BringUp(Server11("rust", 0));
  EXPECT_EQ(countLines(*p, notice), 1);
  EXPECT_TRUE(hasLine(*p, "[farwire] The local connector did not start: invalid local port"));
}

// server.cfg gets the tunnel's endpoint: the caller's note follows the endpoint line, a running
// server restarts once, and an address the file already holds changes nothing.
TEST_F(ServerTunnelTest, ServerCfgChangesAreToldAndRestartARunningServerOnce) {
  // Quoted as the system's own script quotes a word with a blank.
#ifdef _WIN32
  testing::WriteFakeServer(Folder(11), "--banner \"fx up\"");
#else
  testing::WriteFakeServer(Folder(11), "--banner 'fx up'");
#endif
  const std::string cfg = Folder(11) + "/server-data/server.cfg";
  const std::string original = "endpoint_add_tcp \"0.0.0.0:30120\"\n";
  std::filesystem::create_directories(Folder(11) + "/server-data");
  kv::testing::WriteAll(cfg, original);
  const api::Server s = Server11("fivem", 30120);
  const std::string addr = "play.example.net:41011";
  const std::string endpoint =
      "[farwire] Configured the FXServer tunnel endpoint " + addr + " in server.cfg.";
  const std::string restarting =
      "[farwire] Restarting the server once so it picks up the new tunnel settings\u2026";
  auto p = manager_->GetOrCreate(11, s.path, s.game_slug, 30120);
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(WaitUntil([&] { return countLines(*p, "fx up") == 1; }));

  EXPECT_TRUE(host_->Tunnels().ApplyFXProxyConfig(11, addr, s, "a note"));
  EXPECT_NE(kv::testing::ReadAll(cfg).find(addr), std::string::npos);
  auto lines = p->Tail(0);
  auto at = std::find(lines.begin(), lines.end(), endpoint);
  ASSERT_NE(at, lines.end());
  // The restart may already have added its own lines behind these.
  ASSERT_GE(std::distance(at, lines.end()), 3);
  EXPECT_EQ(at[1], "[farwire] a note");
  EXPECT_EQ(at[2], restarting);
  ASSERT_TRUE(WaitUntil([&] { return countLines(*p, "fx up") == 2 && p->IsRunning(); }));

  // Unchanged: no line, no restart.
  EXPECT_FALSE(host_->Tunnels().ApplyFXProxyConfig(11, addr, s, "a note"));
  EXPECT_EQ(countLines(*p, endpoint), 1);
  EXPECT_EQ(countLines(*p, "[farwire] a note"), 1);
  EXPECT_EQ(countLines(*p, restarting), 1);

  // Off while stopped: the block goes, the note is not told, nothing restarts.
  ASSERT_TRUE(p->Stop());
  ASSERT_TRUE(WaitUntil([&] { return !p->IsRunning(); }));
  EXPECT_TRUE(host_->Tunnels().ApplyFXProxyConfig(11, "", s, "a note"));
  EXPECT_EQ(kv::testing::ReadAll(cfg), original);
  EXPECT_EQ(
      countLines(*p, "[farwire] Removed the tunnel settings from server.cfg (tunnel is off)."), 1);
  EXPECT_EQ(countLines(*p, "[farwire] a note"), 1);
  EXPECT_FALSE(p->IsRunning());
  EXPECT_FALSE(host_->Tunnels().ApplyFXProxyConfig(11, "", s));

  // Not an FXServer game: the file is not its business.
  EXPECT_FALSE(host_->Tunnels().ApplyFXProxyConfig(11, addr, Server11("minecraft_bedrock")));
  EXPECT_EQ(kv::testing::ReadAll(cfg), original);
}

TEST_F(ServerTunnelTest, TheRefreshFollowsTheAccountsRecord) {
  auto refresh = host_->Tunnels().FarwireServerRefresh(11);
  SetTunnel(tunnelRecord("active"));
  auto r = refresh(Context::Background());
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.stop);
  EXPECT_EQ(r.host, "node-7.example:7000");
  EXPECT_EQ(r.token, "ctl-11");
  EXPECT_EQ(host_->Reachability().GameTunnelAddress(11), "play.example.net:41011");

  SetTunnel(tunnelRecord("Suspended"));
  r = refresh(Context::Background());
  EXPECT_TRUE(r.stop);
  EXPECT_EQ(r.stop_reason, "Suspended");
  EXPECT_EQ(host_->Reachability().GameTunnelAddress(11), "");

  // An unreadable record keeps what the connector has.
  api_.FailNext("GET /api/v1/tunnels", 1, 500);
  r = refresh(Context::Background());
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.stop);
}

TEST_F(ServerTunnelTest, ATerminalInClientModeStartsAndStopsAServerTunnelThroughTheDaemon) {
  SetTunnel(tunnelRecord("active"));
  // The terminal in client mode: its server control hands every action to the daemon.
  DaemonControl tui(ControlChannelOf(client_), nullptr);
  // The terminal's own record stays behind: the daemon reads the account's.
  ASSERT_TRUE(tui.StartFarwireTunnel("server:11", 1, "tcp", {}, api::TunnelInfo{}));
  ASSERT_TRUE(WaitUntil([&] { return registry_->HasFarwireTunnel("server:11"); }));
  EXPECT_TRUE(tui.HasFarwireTunnel("server:11"));
  auto start = factory_->LastStart("server:11");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->request.local_port, 19132);
  EXPECT_EQ(start->request.tunnel_id, "tun-11");
  auto p = manager_->Get(11);
  ASSERT_TRUE(p);
  EXPECT_TRUE(WaitUntil([&] { return hasLine(*p, "[farwire] Local connector running."); }));

  tui.StopFarwireTunnel("server:11");
  EXPECT_FALSE(registry_->HasFarwireTunnel("server:11"));
  EXPECT_FALSE(tui.HasFarwireTunnel("server:11"));
  for (const auto& c : start->connectors) EXPECT_EQ(c->Stops(), 1);
}

}  // namespace
}  // namespace kv::host
