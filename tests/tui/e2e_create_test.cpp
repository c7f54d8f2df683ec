// The real program in a real terminal (tmux) against the stand-in account service, its stand-in
// Minecraft downloads and its stand-in Discord: a server created through the wizard appears in
// the list.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/files.h"
#include "platform/spawn.h"
#include "stand_in.h"
#include "support/build_paths.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "tmux.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The stand-in cloud, running until the end of the test; its environment lines by name.
class CreateCloud : public testing::StandIn {
 public:
  explicit CreateCloud(const std::string& root, std::vector<std::string> more = {})
      : StandIn(kv::testing::DevcloudPath(), args(root, std::move(more)), "devcloud: ready") {}

 private:
  static std::vector<std::string> args(const std::string& root, std::vector<std::string> more) {
    std::vector<std::string> out = {"--root", root, "--panel-port",
                                    std::to_string(kv::testing::FreePort())};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
};

bool shows(const testing::Tmux& tmux, const std::string& text) {
  std::string screen;
  bool ok = tmux.WaitFor(text, &screen);
  EXPECT_TRUE(ok) << "waiting for " << text << " on:\n" << screen;
  return ok;
}

TEST(TuiEndToEnd, CreatesAServerThroughTheWizard) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  CreateCloud cloud(dir.Root() + "/cloud");
  ASSERT_FALSE(cloud.Var("KESTROVA_MOJANG_META_URL").empty());
  const std::string home = cloud.Var("HOME");
  // The loader sources without a stand-in are pointed at a closed local port.
  const std::string script =
      testing::RunScript(dir.Root(), cloud,
                         {.from_cloud = {"KESTROVA_MOJANG_META_URL"},
                          .set = {{"KESTROVA_PAPER_API_URL", "http://127.0.0.1:9"},
                                  {"KESTROVA_PURPUR_API_URL", "http://127.0.0.1:9"},
                                  {"KESTROVA_FABRIC_META_URL", "http://127.0.0.1:9"}}});
  testing::Tmux tmux(120, 40, script);

  ASSERT_TRUE(shows(tmux, "Welcome to Kestrova"));
  tmux.Keys({"Down", "Down", "Down", "Enter"});
  ASSERT_TRUE(shows(tmux, "Demo World"));

  tmux.Keys({"n"});
  ASSERT_TRUE(shows(tmux, "Install files locally first"));
  ASSERT_TRUE(shows(tmux, "> Game               Minecraft"));
  // Loader row: vanilla, whose versions the stand-in serves.
  tmux.Keys({"Down", "Down", "Down", "Down", "Left"});
  ASSERT_TRUE(shows(tmux, "Minecraft version  1.21.4"));
  tmux.Keys({"Up", "Up", "Up", "Enter"});
  tmux.Type("E2E World");
  tmux.Keys({"Enter"});
  ASSERT_TRUE(shows(tmux, "Name               E2E World"));
  tmux.Keys({"Down", "Down", "Down", "Down", "Down"});
  ASSERT_TRUE(shows(tmux, "> Create Server"));
  tmux.Keys({"Enter"});

  // The installing screen shows the bar until the list takes over.
  bool bar = false;
  std::string screen;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    screen = tmux.Capture();
    if (screen.find("wait installing") != std::string::npos &&
        screen.find("%") != std::string::npos) {
      bar = true;
    }
    if (screen.find("E2E World") != std::string::npos &&
        screen.find("Demo World") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(screen.find("Demo World"), std::string::npos) << screen;
  EXPECT_NE(screen.find("E2E World"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Minecraft"), std::string::npos) << screen;
  if (!bar) std::cout << "the install ended before the bar was captured\n";

  // The files are in the default folder of new Minecraft servers.
  bool jar = false;
  for (const auto& e : fs::recursive_directory_iterator(home + "/Kestrova Servers")) {
    jar = jar || e.path().filename() == "server.jar";
  }
  EXPECT_TRUE(jar);

  tmux.Keys({"C-c"});
  EXPECT_TRUE(shows(tmux, "exit=0"));
}

// The run mode hands the wizard the bot installer with Discord where the environment says: the
// token is checked by the stand-in Discord, Node.js and npm install discord.js for real (from
// the npm cache the build folder keeps once a run has filled it), and the token never shows.
TEST(TuiEndToEnd, CreatesADiscordBotThroughTheWizard) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  if (platform::LookPath("node").empty() || platform::LookPath("npm").empty()) {
    GTEST_SKIP() << "Node.js and npm are not installed";
  }
  kv::testing::TempConfig dir;
  CreateCloud cloud(dir.Root() + "/cloud", {"--discord", "1"});
  const std::string token = cloud.Var("DISCORD_BOT_TOKEN");
  ASSERT_FALSE(token.empty());
  const std::string home = cloud.Var("HOME");
  const char* cache = std::getenv("KV_NPM_CACHE");
  const std::string npm_cache = cache != nullptr && *cache != '\0' ? cache : home + "/.npm";
  const std::string script = testing::RunScript(dir.Root(), cloud,
                                                {.from_cloud = {"KESTROVA_DISCORD_API_URL"},
                                                 .set = {{"LOCALAPPDATA", ""},
                                                         {"npm_config_cache", npm_cache},
                                                         {"npm_config_prefer_offline", "true"},
                                                         {"npm_config_update_notifier", "false"}}});
  testing::Tmux tmux(120, 40, script);

  ASSERT_TRUE(shows(tmux, "Welcome to Kestrova"));
  tmux.Keys({"Down", "Down", "Down", "Enter"});
  ASSERT_TRUE(shows(tmux, "Demo World"));

  tmux.Keys({"n"});
  ASSERT_TRUE(shows(tmux, "> Game               Discord Bot"));
  ASSERT_TRUE(shows(tmux, "Bot token"));
  tmux.Keys({"Down", "Enter"});
  tmux.Type("Tmux Helper");
  tmux.Keys({"Enter"});
  ASSERT_TRUE(shows(tmux, "Name               Tmux Helper"));
  tmux.Keys({"Down", "Enter"});
  tmux.Type(token);
  tmux.Keys({"Enter"});
  std::string screen;
  ASSERT_TRUE(tmux.WaitFor("Bot token          \xe2\x97\x8f", &screen)) << screen;
  EXPECT_EQ(screen.find(token), std::string::npos) << screen;
  tmux.Keys({"Down"});
  ASSERT_TRUE(shows(tmux, "> Create Server"));
  tmux.Keys({"Enter"});

  // A first run fetches discord.js from the registry; later ones take it from the cache.
  auto end = std::chrono::steady_clock::now() + 5min;
  bool listed = false;
  while (!listed && std::chrono::steady_clock::now() < end) {
    screen = tmux.Capture();
    listed = screen.find("Servers / New") == std::string::npos &&
             screen.find("Tmux Helper") != std::string::npos &&
             screen.find("Demo World") != std::string::npos;
    if (!listed) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listed) << screen;
  EXPECT_NE(screen.find("Discord Bot"), std::string::npos) << screen;
  EXPECT_EQ(tmux.CaptureHistory().find(token), std::string::npos);

  // The bot's folder under the user's local application data, named after the bot.
  const std::string folder = home + "/AppData/Local/kestrova/bots/Tmux-Helper";
  EXPECT_TRUE(fs::exists(folder + "/node_modules/discord.js/package.json"));
  EXPECT_TRUE(fs::exists(folder + "/bot.js"));
  EXPECT_TRUE(fs::exists(folder + "/start.sh"));
  auto env = platform::ReadFile(folder + "/.env");
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, "DISCORD_BOT_TOKEN=" + token + "\n");
  EXPECT_EQ(fs::status(folder + "/.env").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  tmux.Keys({"C-c"});
  EXPECT_TRUE(shows(tmux, "exit=0"));
}

}  // namespace
}  // namespace kv::tui
