// The real program in a real terminal (tmux) against the stand-in cloud and tunnel node: "t" in a
// server's settings publishes it, a player reaches the game through the node's public address,
// and "t" again takes it down; a Discord bot server opens on its guilds, marked by where the
// stand-in Discord's bot is; a stopped server's update shows its progress and holds off a start.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "base/strings.h"
#include "platform/sockets.h"
#include "stand_in.h"
#include "support/build_paths.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "support/wait.h"
#include "tmux.h"
#include "tunnel/nethernet/properties.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;
using testing::Devcloud;
using testing::StandIn;

constexpr const char* kTunnelE2EPassword = "e2e-pass-tunnel";
constexpr std::string_view kGreeting = "welcome to the demo world\n";

std::string waitScreen(const testing::Tmux& tmux, const std::string& text,
                       std::chrono::milliseconds limit = 20s) {
  std::string screen;
  EXPECT_TRUE(tmux.WaitFor(text, &screen, limit)) << "waiting for " << text << " on:\n" << screen;
  return screen;
}

// The program with the stand-ins' environment.
std::string runScript(const kv::testing::TempConfig& dir, StandIn& cloud) {
  return testing::RunScript(
      dir.Root(), cloud,
      {.from_cloud = {"FARWIRE_API_BASE_URL", "KESTROVA_DISCORD_API_URL",
                      "KESTROVA_BEDROCK_API_URL", "KESTROVA_BEDROCK_ARCHIVE_URL"}});
}

// The greeting a player gets from `host`:`port`; "" when nothing answers.
std::string greetingAt(const std::string& host, int port) {
  for (int i = 0; i < 50; ++i) {
    if (auto conn = platform::TcpConn::Dial(host, port, 2s)) {
      (*conn)->SetDeadline(std::chrono::steady_clock::now() + 5s);
      std::string got(kGreeting.size(), '\0');
      if ((*conn)->ReadFull(got.data(), got.size())) return got;
    }
    std::this_thread::sleep_for(200ms);
  }
  return "";
}

TEST(TuiServerTunnelEndToEnd, TPublishesTheServerThroughTheNodeAndTakesItDown) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  // The node knows the demo server's tunnel ("tun-1") and publishes it on the port the cloud
  // assigns to it.
  StandIn node(kv::testing::DevnodePath(), {"--tunnel", "demo-webpanel", "--tunnel", "tun-1"},
               "devnode: ready");
  ASSERT_FALSE(node.Var("TUNNEL_2_PORT").empty());
  const int game_port = kv::testing::FreePort();
  Devcloud cloud(dir.Root(), kTunnelE2EPassword,
                 {"--node", node.Var("NODE_CONTROL"), "--tunnel-port", node.Var("TUNNEL_1_PORT"),
                  "--game-port", std::to_string(game_port), "--server-tunnel-port",
                  node.Var("TUNNEL_2_PORT")});
  ASSERT_FALSE(cloud.Var("APPDATA").empty());
  testing::Tmux tmux(124, 40, runScript(dir, cloud));

  // Servers open in this program; the demo server's screen, then the server started.
  waitScreen(tmux, "Welcome to Kestrova");
  tmux.Keys({"Down", "Down", "Right", "Down", "Enter"});
  waitScreen(tmux, "Demo World");
  tmux.Keys({"Enter"});
  waitScreen(tmux, "Console  ○ stopped");
  tmux.Keys({"s"});
  waitScreen(tmux, "Console  ● running");
  EXPECT_EQ(greetingAt("127.0.0.1", game_port), kGreeting);

  // On: the tunnel is pending at the account for a few seconds, then the node publishes it.
  tmux.Keys({"8"});
  waitScreen(tmux, "│  │ Server settings");
  waitScreen(tmux, "t to enable a public tunnel");
  tmux.Keys({"t"});
  std::string screen = waitScreen(tmux, "local connector active", 60s);
  std::smatch m;
  const std::regex enabled("farwire tunnel enabled: 127\\.0\\.0\\.1:(\\d+)");
  ASSERT_TRUE(std::regex_search(screen, m, enabled)) << screen;
  const int public_port = std::stoi(m[1].str());
  EXPECT_EQ(m[1].str(), node.Var("TUNNEL_2_PORT"));
  // The menu's card shows the public address.
  waitScreen(tmux, "farwire 127.0.0.1:" + m[1].str());

  // A player reaches the game through the node.
  EXPECT_EQ(greetingAt("127.0.0.1", public_port), kGreeting);
  // The console told each step.
  tmux.Keys({"1"});
  screen = waitScreen(tmux, "[farwire] Public address: 127.0.0.1:" + m[1].str());
  EXPECT_NE(
      screen.find("[farwire] Creating tunnel on port " + std::to_string(game_port) + " (tcp)…"),
      std::string::npos)
      << screen;

  // Off: the account's tunnel goes and the node no longer reaches the game.
  tmux.Keys({"8", "t"});
  waitScreen(tmux, "farwire tunnel disabled for this server.", 30s);
  waitScreen(tmux, "t to enable a public tunnel");
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    auto conn = platform::TcpConn::Dial("127.0.0.1", public_port, 1s);
    if (!conn) {
      closed = true;
      break;
    }
    (*conn)->SetDeadline(std::chrono::steady_clock::now() + 1s);
    std::string got(kGreeting.size(), '\0');
    closed = !(*conn)->ReadFull(got.data(), got.size());
    if (!closed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed) << "the node still reaches the game after the tunnel was switched off";

  tmux.Keys({"1", "x"});
  waitScreen(tmux, "Console  ○ stopped", 60s);
  tmux.Keys({"q"});
  waitScreen(tmux, "1     Demo World");
  tmux.Keys({"C-c"});
  EXPECT_NE(waitScreen(tmux, "exit=").find("exit=0"), std::string::npos);
}

// A Bedrock server's lines that a single-port start commented out come back on disk when its
// tunnel is off: seen on opening its screen, and again after "t" switched the tunnel off.
TEST(TuiServerTunnelEndToEnd, TOnABedrockServerGivesBackItsNetherNetLines) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  StandIn node(kv::testing::DevnodePath(), {"--tunnel", "demo-webpanel", "--tunnel", "tun-1"},
               "devnode: ready");
  ASSERT_FALSE(node.Var("TUNNEL_2_PORT").empty());
  Devcloud cloud(
      dir.Root(), kTunnelE2EPassword,
      {"--game", "minecraft_bedrock", "--node", node.Var("NODE_CONTROL"), "--tunnel-port",
       node.Var("TUNNEL_1_PORT"), "--game-port", std::to_string(kv::testing::FreePort()),
       "--server-tunnel-port", node.Var("TUNNEL_2_PORT")});
  ASSERT_FALSE(cloud.Var("APPDATA").empty());
  const std::string properties = dir.Root() + "/cloud/servers/demo-world/server.properties";
  const std::string plain =
      "server-name=Demo\r\ntransport=nethernet\r\nserver-port=19132\r\n"
      "server-udp-ports=19132-19133\r\n";
  const std::string managed = tunnel::nethernet::rewriteBedrockSinglePort(plain, true).value();
  ASSERT_NE(managed, plain);
  kv::testing::WriteAll(properties, managed);
  auto restored = [&] { return kv::testing::ReadAll(properties) == plain; };
  testing::Tmux tmux(124, 40, runScript(dir, cloud));

  waitScreen(tmux, "Welcome to Kestrova");
  tmux.Keys({"Down", "Down", "Right", "Down", "Enter"});
  waitScreen(tmux, "Demo World");
  tmux.Keys({"Enter"});
  waitScreen(tmux, "Console  ○ stopped");
  // No tunnel yet: the screen's first look at it gives the lines back.
  EXPECT_TRUE(kv::testing::WaitUntil(restored, 20s)) << kv::testing::ReadAll(properties);

  // On, then the lines commented out as a start would, then off with t.
  tmux.Keys({"8"});
  waitScreen(tmux, "t to enable a public tunnel");
  tmux.Keys({"t"});
  std::string screen;
  bool settled = false;
  for (int i = 0; i < 600 && !settled; ++i) {
    screen = tmux.Capture();
    settled = screen.find("farwire tunnel enabled") != std::string::npos ||
              screen.find("farwire failed") != std::string::npos;
    if (!settled) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(settled) << screen;
  kv::testing::WriteAll(properties, managed);
  tmux.Keys({"t"});
  waitScreen(tmux, "farwire tunnel disabled for this server.", 30s);
  EXPECT_TRUE(kv::testing::WaitUntil(restored, 20s)) << kv::testing::ReadAll(properties);

  tmux.Keys({"q"});
  waitScreen(tmux, "1     Demo World");
  tmux.Keys({"C-c"});
  EXPECT_NE(waitScreen(tmux, "exit=").find("exit=0"), std::string::npos);
}

TEST(TuiServerTunnelEndToEnd, ABotServerOpensOnItsGuilds) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  Devcloud cloud(dir.Root(), kTunnelE2EPassword, {"--game", "discordbot", "--discord", "1"});
  ASSERT_FALSE(cloud.Var("DISCORD_BOT_TOKEN").empty());
  // The bot's token, where an installed bot keeps it.
  kv::testing::WriteAll(dir.Root() + "/cloud/servers/demo-world/.env",
                        "DISCORD_BOT_TOKEN=" + cloud.Var("DISCORD_BOT_TOKEN") + "\n");
  testing::Tmux tmux(124, 40, runScript(dir, cloud));

  waitScreen(tmux, "Welcome to Kestrova");
  tmux.Keys({"Down", "Down", "Right", "Down", "Enter"});
  waitScreen(tmux, "Demo World");
  tmux.Keys({"Enter"});
  std::string screen = waitScreen(tmux, "○ invite");
  EXPECT_NE(screen.find("Discord servers"), std::string::npos) << screen;
  EXPECT_NE(screen.find("> Fake Guild                      ● bot here"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("  Other Guild                     ○ invite"), std::string::npos) << screen;

  // Enter where the bot is: the bot's console, under the card that points to the web panel.
  tmux.Keys({"Enter"});
  screen = waitScreen(tmux, "To manage the bot, use the web panel at:");
  EXPECT_NE(screen.find("Console  ○ stopped"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("○ invite"), std::string::npos) << screen;
  // d brings the guilds back.
  tmux.Keys({"d"});
  waitScreen(tmux, "○ invite");
  tmux.Keys({"q"});
  waitScreen(tmux, "1     Demo World");
  tmux.Keys({"C-c"});
  EXPECT_NE(waitScreen(tmux, "exit=").find("exit=0"), std::string::npos);
}

TEST(TuiServerTunnelEndToEnd, AStoppedServerUpdatesWithProgressAndWillNotStartMeanwhile) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  // The release's archive takes a while to arrive, so the update is seen running.
  Devcloud cloud(dir.Root(), kTunnelE2EPassword,
                 {"--game", "minecraft_bedrock", "--download-ms", "8000"});
  ASSERT_FALSE(cloud.Var("KESTROVA_BEDROCK_ARCHIVE_URL").empty());
  testing::Tmux tmux(124, 40, runScript(dir, cloud));

  waitScreen(tmux, "Welcome to Kestrova");
  tmux.Keys({"Down", "Down", "Right", "Down", "Enter"});
  waitScreen(tmux, "Demo World");
  tmux.Keys({"Enter"});
  waitScreen(tmux, "Console  ○ stopped");
  tmux.Keys({"8", "u"});
  waitScreen(tmux, "Update to the latest version?");
  tmux.Type("yes");
  tmux.Keys({"Enter", "1"});
  // The download's share shows beside the spinner, in the console pane's title, while it runs.
  std::string screen;
  const std::regex progress("updating server \\(downloading latest\\) \\d+%");
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    screen = tmux.Capture();
    seen = std::regex_search(screen, progress);
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen) << screen;
  // A start while the files are replaced is refused, and the server stays stopped.
  tmux.Keys({"s"});
  waitScreen(tmux, "Wait for the update to finish.");
  screen = waitScreen(tmux, "Server updated to 1.21.50.07.", 60s);
  EXPECT_EQ(screen.find("● running"), std::string::npos) << screen;
  // Done: now it starts.
  tmux.Keys({"1", "s"});
  waitScreen(tmux, "Console  ● running", 30s);
  tmux.Keys({"x"});
  waitScreen(tmux, "Console  ○ stopped", 60s);
  tmux.Keys({"q"});
  waitScreen(tmux, "1     Demo World");
  tmux.Keys({"C-c"});
  EXPECT_NE(waitScreen(tmux, "exit=").find("exit=0"), std::string::npos);
}

}  // namespace
}  // namespace kv::tui
