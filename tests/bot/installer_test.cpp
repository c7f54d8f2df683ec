#include "bot/installer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "bot/npm.h"
#include "bot/runtime_script.h"
#include "bot/toolchain.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "support/fake_discord.h"
#include "support/hostile_folder.h"
#include "support/temp_config.h"
#include "support/wait.h"

namespace kv::bot {
namespace {

namespace fs = std::filesystem;
using kv::testing::FakeDiscord;
using kv::testing::ReadAll;
using kv::testing::ScopedEnv;
using kv::testing::WriteAll;
using testing::FakeToolchain;

// Windows keeps access lists instead of modes (the platform tests check those).
void expectMode(const std::string& path, int want) {
#ifdef _WIN32
  (void)path, (void)want;
#else
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1, want)
      << path;
#endif
}

class BotInstallTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override { fs::create_directories(Folder()); }
  std::string Folder() const { return config_.Root() + "/bot"; }
  std::string File(const std::string& name) const { return Folder() + "/" + name; }
  std::vector<std::string> Args() const { return base::Split(ReadAll(File(".fake-args")), '\n'); }
  Context ctx_ = Context::Background();
};

TEST(BotFiles, PackageManifest) {
  EXPECT_EQ(PackageManifest(),
            R"({
  "name": "kestrova-discord-bot",
  "version": "1.0.0",
  "private": true,
  "main": "bot.js",
  "scripts": {
    "start": "node bot.js"
  },
  "dependencies": {
    "discord.js": "^14.22.0"
  }
}
)");
}

// `rel` ("a/b") beneath `base` as the program names it, with the system's separator.
std::string beneath(const std::string& base, const std::string& rel) {
  fs::path p = platform::PathFromUTF8(rel);
  return platform::UTF8Of(platform::PathFromUTF8(base) / p.make_preferred());
}

TEST_F(BotInstallTest, DefaultFolders) {
  // A user's folders often hold more than ASCII (C:\Users\José\AppData\Local).
  const std::string local = config_.Root() + "/local José";
  ScopedEnv env("LOCALAPPDATA", local);
  const std::string bots = beneath(local, "kestrova/bots");
  const std::pair<std::string, std::string> cases[] = {
      {"My Bot!", "My-Bot"},
      {"   ", "discord-bot"},
      {"***", "discord-bot"},
      {"_-x-_", "x"},
      {"Café Bot", "Caf--Bot"},  // one "-" per character, not per byte
      {std::string(70, 'a'), std::string(60, 'a')},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(BotDefaultPath(name), beneath(bots, want)) << name;
  }
  // An empty folder is taken; one that holds something is not, nor a file in the way.
  fs::create_directories(platform::PathFromUTF8(beneath(bots, "Helper")));
  EXPECT_EQ(BotDefaultPath("Helper"), beneath(bots, "Helper"));
  WriteAll(beneath(bots, "Helper/bot.js"), "x");
  EXPECT_EQ(BotDefaultPath("Helper"), beneath(bots, "Helper-2"));
  WriteAll(beneath(bots, "Helper-2"), "a file");
  EXPECT_EQ(BotDefaultPath("Helper"), beneath(bots, "Helper-3"));

  ScopedEnv unset("LOCALAPPDATA", nullptr);
  EXPECT_EQ(BotDefaultPath("x"), beneath(config_.Home(), "AppData/Local/kestrova/bots/x"));
}

TEST_F(BotInstallTest, TokenFile) {
  EXPECT_EQ(ReadBotToken(Folder()), "");
  WriteAll(File(".env"),
           "OTHER=1\r\n  DISCORD_BOT_TOKEN=  abc.def  \r\nDISCORD_BOT_TOKEN=later\r\n");
  EXPECT_EQ(ReadBotToken(Folder()), "abc.def");
  WriteAll(File(".env"), "DISCORD_BOT_TOKEN=\nDISCORD_BOT_TOKEN=later\n");
  EXPECT_EQ(ReadBotToken(Folder()), "");
  WriteAll(File(".env"), "discord_bot_token=lower\n");
  EXPECT_EQ(ReadBotToken(Folder()), "");

  // A world-readable .env left by someone else becomes the owner's alone.
  EXPECT_TRUE(kv::platform::SetMode(File(".env"), kv::platform::kSharedFileMode));
  ASSERT_TRUE(WriteBotToken(Folder(), "  tok-1 \n"));
  EXPECT_EQ(ReadAll(File(".env")), "DISCORD_BOT_TOKEN=tok-1\n");
  expectMode(File(".env"), 0600);
  ASSERT_TRUE(WriteBotToken(Folder(), ""));
  EXPECT_EQ(ReadAll(File(".env")), "DISCORD_BOT_TOKEN=\n");
  EXPECT_EQ(ReadBotToken(Folder()), "");
  // A .env that links elsewhere is not read through (on Windows a link takes a right that
  // users seldom hold, and Wine makes none: the platform tests check the refusal there).
#ifndef _WIN32
  {
    const std::string outside = Folder() + "-outside.env";
    WriteAll(outside, "DISCORD_BOT_TOKEN=elsewhere\n");
    fs::remove(File(".env"));
    fs::create_symlink(outside, File(".env"));
    EXPECT_EQ(ReadBotToken(Folder()), "");
    fs::remove(File(".env"));
    fs::remove(outside);
  }
#endif
}

TEST(BotFiles, RuntimeVersions) {
  const struct {
    std::string text;
    std::int64_t version;
    bool found;
  } cases[] = {
      {"// KV_BOT_RUNTIME v15\n", 15, true}, {"KV_BOT_RUNTIME v16 and KV_BOT_RUNTIME v3", 16, true},
      {"KV_BOT_RUNTIME v", 0, false},        {"KV_BOT_RUNTIME vX1", 0, false},
      {"kv_bot_runtime v15", 0, false},      {"", 0, false},
      {"KV_BOT_RUNTIME v007x", 7, true},
  };
  for (const auto& c : cases) {
    auto [v, found] = parseRuntimeVersion(c.text);
    EXPECT_EQ(v, c.version) << c.text;
    EXPECT_EQ(found, c.found) << c.text;
  }
  EXPECT_EQ(parseRuntimeVersion(BotRuntimeScript()), std::make_pair(std::int64_t{15}, true));
}

TEST_F(BotInstallTest, StartScripts) {
  EXPECT_EQ(RewriteBotStartScripts("  ").error().What(), "bot path is empty");
  {
    FakeToolchain tools(config_.Root(), {.npm_cli = true});
    ASSERT_TRUE(RewriteBotStartScripts(Folder()));
    EXPECT_EQ(ReadAll(File("start.bat")),
              "@echo off\r\n"
              "cd /d \"" +
                  Folder() +
                  "\"\r\n"
                  "if not exist node_modules node \"" +
                  tools.NpmCli() +
                  "\" install --no-audit --no-fund --ignore-scripts\r\n"
                  "node bot.js\r\n"
                  "pause\r\n");
    EXPECT_EQ(ReadAll(File("start.sh")),
              "#!/bin/bash\n"
              "cd \"$(dirname \"$0\")\" || exit 1\n"
              "if [ ! -d node_modules ]; then node '" +
                  tools.NpmCli() +
                  "' install --no-audit --no-fund --ignore-scripts; fi\n"
                  "exec node bot.js\n");
    expectMode(File("start.sh"), 0755);
  }
  FakeToolchain bare(config_.Root() + "/other", {.npm_cli = false, .npm = true});
  ASSERT_TRUE(RewriteBotStartScripts(Folder()));
  EXPECT_EQ(
      ReadAll(File("start.bat")),
      "@echo off\r\n"
      "cd /d \"" +
          Folder() +
          "\"\r\n"
          "if not exist node_modules call npm install --no-audit --no-fund --ignore-scripts\r\n"
          "node bot.js\r\n"
          "pause\r\n");
  EXPECT_NE(ReadAll(File("start.sh")).find("then npm install --no-audit"), std::string::npos);
}

TEST_F(BotInstallTest, AScriptOfTheUsersOwnIsKeptBeforeTheRuntimeIsWritten) {
  WriteAll(File("bot.js"), "console.log('mine');\n");
  ASSERT_TRUE(writeBotRuntime(Folder()));
  EXPECT_EQ(ReadAll(File("bot.js")), std::string(BotRuntimeScript()));
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(Folder())) {
    std::string name = e.path().filename().string();
    if (name.starts_with("bot.js.user-")) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].size(), std::string("bot.js.user-20240101-000000").size()) << kept[0];
  EXPECT_EQ(ReadAll(File(kept[0])), "console.log('mine');\n");
  // An older runtime of ours is simply replaced.
  WriteAll(File("bot.js"), "// KV_BOT_RUNTIME v14\n");
  ASSERT_TRUE(writeBotRuntime(Folder()));
  int backups = 0;
  for (const auto& e : fs::directory_iterator(Folder())) {
    backups += e.path().filename().string().starts_with("bot.js.user-");
  }
  EXPECT_EQ(backups, 1);
  expectMode(File("bot.js"), 0644);
}

TEST_F(BotInstallTest, EnsureRuntimeLeavesANewerOneAndUpgradesAnOlderOne) {
  FakeToolchain tools(config_.Root(), {});
  WriteAll(File("bot.js"), "// KV_BOT_RUNTIME v16\n");
  auto replaced = EnsureBotRuntime(ctx_, Folder());
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced);
  EXPECT_EQ(ReadAll(File("bot.js")), "// KV_BOT_RUNTIME v16\n");
  EXPECT_TRUE(fs::exists(File("start.bat")));
  EXPECT_FALSE(fs::exists(File("package.json")));
  EXPECT_FALSE(fs::exists(File(".fake-args")));  // npm did not run

  WriteAll(File("bot.js"), "// KV_BOT_RUNTIME v14\n");
  replaced = EnsureBotRuntime(ctx_, Folder());
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(ReadAll(File("bot.js")), std::string(BotRuntimeScript()));
  EXPECT_EQ(ReadAll(File("package.json")), PackageManifest());
  EXPECT_TRUE(fs::exists(File("node_modules/discord.js")));

  // Only a failed write of bot.js is an error (a folder in its place).
  fs::remove(File("bot.js"));
  fs::create_directories(File("bot.js/inside"));
  EXPECT_FALSE(EnsureBotRuntime(ctx_, Folder()));
}

TEST_F(BotInstallTest, ALinkOrAPipeInTheBotsFilesIsNeitherFollowedNorWaitedOn) {
#ifdef _WIN32
  GTEST_SKIP() << "named pipes in a folder are POSIX's; the platform tests check that Windows "
                  "refuses a symbolic link and a junction";
#else
  FakeToolchain tools(config_.Root(), {});
  const std::string outside = config_.Root() + "/outside.js";
  for (const char* name : {"bot.js", "package.json", "start.sh", "start.bat"}) {
    for (bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(name) + (fifo ? " as a pipe" : " as a link outside"));
      WriteAll(outside, "// someone else's file\n");
      fs::remove_all(Folder());
      fs::create_directories(Folder());
      if (fifo) {
        ASSERT_TRUE(kv::testing::MakeFifo(File(name)));
      } else {
        fs::create_symlink(outside, File(name));
      }
      EXPECT_TRUE(kv::testing::ReturnsWithoutWriter(
          fifo ? File(name) : outside, [&] { (void)EnsureBotRuntime(ctx_, Folder()); }));
      EXPECT_EQ(ReadAll(outside), "// someone else's file\n");
      EXPECT_EQ(fs::symlink_status(File(name)).type(),
                fifo ? fs::file_type::fifo : fs::file_type::symlink);
    }
  }
#endif
}

TEST_F(BotInstallTest, UpgradesRunOncePerFolderEvenAfterAFailure) {
  FakeToolchain tools(config_.Root(), {});
  fs::create_directories(File("bot.js/inside"));  // the first upgrade cannot write bot.js
  RuntimeUpgrades upgrades;
  upgrades.EnsureOnce(Folder());
  upgrades.EnsureOnce("   ");
  ASSERT_TRUE(kv::testing::WaitUntil([&] { return upgrades.Running() == 0; }));
  EXPECT_TRUE(fs::exists(File("start.bat")));
  fs::remove_all(File("bot.js"));
  fs::remove(File("start.bat"));
  upgrades.EnsureOnce(Folder());
  ASSERT_TRUE(kv::testing::WaitUntil([&] { return upgrades.Running() == 0; }));
  EXPECT_FALSE(fs::exists(File("bot.js")));
  EXPECT_FALSE(fs::exists(File("start.bat")));
  // The same folder written otherwise is another string, and another upgrade.
  upgrades.EnsureOnce(Folder() + "/");
  ASSERT_TRUE(kv::testing::WaitUntil([&] { return fs::exists(File("bot.js")); }));
}

TEST_F(BotInstallTest, NpmRunsThroughNodeWithoutScriptsAndWithoutTheProgramsSecrets) {
  FakeToolchain tools(config_.Root(), {});
  ScopedEnv secrets;
  secrets.Set("KESTROVA_API_URL", "http://127.0.0.1:9");
  secrets.Set("KV_SESSION_TOKEN", "secret-1");
  secrets.Set("CURSEFORGE_API_KEY", "secret-2");
  secrets.Set("npm_config_cache", config_.Root() + "/npm-cache");
  ASSERT_TRUE(runNpmInstall(ctx_, Folder() + "/fresh"));
  const std::string fresh = Folder() + "/fresh/";
  EXPECT_EQ(base::Split(ReadAll(fresh + ".fake-args"), '\n'),
            (std::vector<std::string>{tools.NpmCli(), "install", "--no-audit", "--no-fund",
                                      "--loglevel=error", "--ignore-scripts", ""}));
  const std::string env = ReadAll(fresh + ".fake-env");
  EXPECT_EQ(env.find("secret-1"), std::string::npos);
  EXPECT_EQ(env.find("secret-2"), std::string::npos);
  EXPECT_EQ(env.find("KESTROVA_"), std::string::npos);
  EXPECT_NE(env.find("npm_config_cache=" + config_.Root() + "/npm-cache"), std::string::npos);
  EXPECT_NE(env.find("HOME="), std::string::npos);
}

TEST_F(BotInstallTest, NpmWithoutItsScriptIsRunByName) {
  FakeToolchain tools(config_.Root(), {.npm_cli = false, .npm = true});
  auto st = runNpmInstall(ctx_, Folder());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Args(), (std::vector<std::string>{"install", "--no-audit", "--no-fund",
                                              "--loglevel=error", "--ignore-scripts", ""}));
}

TEST_F(BotInstallTest, NpmFailuresAreCondensed) {
  FakeToolchain tools(config_.Root(), {});
  WriteAll(File(".fake-exit"), "1");
  WriteAll(File(".fake-output"),
           "npm error code EACCES  \r\nnpm error code EACCES\r\n\r\nnpm error path /x\r\n");
  auto st = runNpmInstall(ctx_, Folder());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "npm install failed: npm error code EACCES\nnpm error path /x\n\nThe install was "
            "blocked from writing to the bot folder. Antivirus or folder permissions are the usual "
            "cause.");
  EXPECT_FALSE(fs::exists(File("node_modules")));

  // The end of the context ends npm's whole tree, at once.
  fs::remove(File(".fake-output"));
  WriteAll(File(".fake-exit"), "0");
  WriteAll(File(".fake-sleep"), "60");
  auto cancelled = WithCancel(Context::Background());
  std::jthread stopper([&cancelled] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled.second();
  });
  const auto start = std::chrono::steady_clock::now();
  st = runNpmInstall(cancelled.first, Folder());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "npm install failed: npm said nothing.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(fs::exists(File("node_modules")));
}

TEST(BotNpm, Describe) {
  std::string long_out;
  for (int i = 0; i < 100; ++i) long_out += fmt::format("line {:04}\n", i);  // 1,000 bytes
  ASSERT_EQ(long_out.size(), 1000u);
  const std::string tail = std::string(base::TrimSpace(long_out)).substr(999 - 400);
  const std::pair<std::string, std::string> cases[] = {
      {"", "npm said nothing."},
      {" \r\n\t\n", "npm said nothing."},
      {"a\r\nb  \nb\n\na\n", "a\nb"},
      {long_out, tail},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(describeNpmFailure(in), want) << in;

  const std::pair<std::string, std::string> hints[] = {
      {"The current directory is invalid.", "Windows refused the folder"},
      {"UNC paths are not supported", "Windows refused the folder"},
      {"'npm' is not recognized as an internal or external command", "npm was not found."},
      {"bash: npm: command not found", "npm was not found."},
      {"Error: EPERM: operation not permitted", "The install was blocked"},
      {"getaddrinfo ENOTFOUND registry.npmjs.org", "npm could not reach the registry."},
      {"read ECONNRESET", "npm could not reach the registry."},
      {"something else", ""},
  };
  for (const auto& [text, start] : hints) {
    EXPECT_TRUE(npmFailureHint(text).starts_with(start)) << text << " -> " << npmFailureHint(text);
    EXPECT_EQ(npmFailureHint(text).empty(), start.empty()) << text;
  }
  EXPECT_EQ(npmFailureHint("x command not found"),
            "npm was not found. Install Node.js LTS (winget install -e --id OpenJS.NodeJS.LTS) "
            "and open a new terminal.");
  EXPECT_EQ(npmFailureHint("proxy"),
            "npm could not reach the registry. Check the connection, or the proxy/firewall "
            "between this machine and registry.npmjs.org.");
  EXPECT_EQ(npmFailureHint("the system cannot find the path specified"),
            "Windows refused the folder as a working directory, which is almost always a cmd.exe "
            "AutoRun script on this PC. Check it with:\n"
            "  reg query \"HKCU\\Software\\Microsoft\\Command Processor\" /v AutoRun\n"
            "  reg query \"HKLM\\Software\\Microsoft\\Command Processor\" /v AutoRun\n"
            "and delete the AutoRun value it finds.");
  // The hint follows the condensed text after an empty line.
  EXPECT_EQ(describeNpmFailure("x\r\nENOTFOUND\r\n"),
            "x\nENOTFOUND\n\n" + npmFailureHint("ENOTFOUND"));
}

class BotInstallerTest : public BotInstallTest {
 protected:
  install::Options Request(std::string token) {
    install::Options o;
    o.name = "Helper";
    o.game.slug = "DiscordBot";
    o.path = Folder();
    o.bot_token = std::move(token);
    return o;
  }
  std::vector<std::pair<double, std::string>> progress_;
  install::Progress Progress() {
    return [this](double f, const std::string& m) { progress_.emplace_back(f, m); };
  }
  FakeDiscord discord_;
  DiscordClient client_{DiscordOptions{.api_url = discord_.URL()}};
};

TEST_F(BotInstallerTest, InstallsABot) {
  FakeToolchain tools(config_.Root(), {});
  auto r = installDiscordBot(ctx_, Progress(), Request(std::string(" ") + FakeDiscord::kGoodToken),
                             client_);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->game_version, "");
  EXPECT_EQ(r->server_type, "");
  EXPECT_FALSE(r->modpack);
  EXPECT_EQ(progress_, (std::vector<std::pair<double, std::string>>{
                           {0.05, "Validating bot token..."},
                           {0.12, "Bot found: Helper"},
                           {0.15, "Checking Node.js..."},
                           {0.3, "Creating bot files..."},
                           {0.45, "Installing discord.js (npm install)..."},
                           {0.9, "Creating start scripts..."},
                           {1.0, "Discord bot ready!"},
                       }));
  EXPECT_EQ(ReadAll(File("package.json")), PackageManifest());
  EXPECT_EQ(ReadAll(File("bot.js")), std::string(BotRuntimeScript()));
  EXPECT_EQ(ReadAll(File(".env")),
            std::string("DISCORD_BOT_TOKEN=") + FakeDiscord::kGoodToken + "\n");
  expectMode(File(".env"), 0600);
  EXPECT_TRUE(fs::exists(File("start.bat")));
  EXPECT_TRUE(fs::exists(File("start.sh")));
  EXPECT_TRUE(fs::exists(File("node_modules/discord.js")));
  EXPECT_FALSE(fs::exists(File("bot-config.json")));
}

TEST_F(BotInstallerTest, RefusalsComeBackUnchanged) {
  {
    FakeToolchain tools(config_.Root(), {});
    auto r = installDiscordBot(ctx_, {}, Request("wrong"), client_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().What().starts_with("invalid bot token.")) << r.error().What();
    EXPECT_TRUE(fs::is_empty(Folder()));  // nothing written
  }
  const struct {
    FakeToolchain::Layout layout;
    std::string error;
  } cases[] = {
      {{.node = false, .npm_cli = false, .npm = true},
       "Node.js was not found on PATH. Install it first: winget install -e --id "
       "OpenJS.NodeJS.LTS"},
      {{.node = true, .npm_cli = false, .npm = false},
       "npm was not found on PATH. Install Node.js first: winget install -e --id "
       "OpenJS.NodeJS.LTS"},
  };
  int n = 0;
  for (const auto& c : cases) {
    FakeToolchain tools(config_.Root() + "/t" + std::to_string(n++), c.layout);
    auto r = installDiscordBot(ctx_, {}, Request(FakeDiscord::kGoodToken), client_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
    EXPECT_TRUE(fs::is_empty(Folder()));
  }
  FakeToolchain tools(config_.Root() + "/failing", {});
  WriteAll(File(".fake-exit"), "1");
  WriteAll(File(".fake-output"),
           "npm error network request failed, reason: getaddrinfo ENOTFOUND\n");
  auto r = installDiscordBot(ctx_, {}, Request(FakeDiscord::kGoodToken), client_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "npm install failed: npm error network request failed, reason: getaddrinfo "
            "ENOTFOUND\n\n" +
                npmFailureHint("enotfound"));
  EXPECT_FALSE(fs::exists(File("start.bat")));  // what was written so far stays
  EXPECT_TRUE(fs::exists(File("bot.js")));
}

TEST_F(BotInstallerTest, TheInstallEntryPointHandsBotsToTheBotInstaller) {
  FakeToolchain tools(config_.Root(), {});
  EXPECT_TRUE(install::Supports("discordbot"));
  EXPECT_TRUE(install::Supports("DiscordBot"));
  auto request = Request(FakeDiscord::kGoodToken);
  request.path = config_.Root() + "/bots/./new-bot/";
  install::Installer without;
  auto refused = without.Install(ctx_, {}, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "Discord bots can't be installed by this installer");

  install::Installer installer({}, DiscordBotInstaller(DiscordOptions{.api_url = discord_.URL()}));
  auto r = installer.Install(ctx_, Progress(), request);  // port 0 is fine for a bot
  ASSERT_TRUE(r) << r.error().What();
  const std::string made = config_.Root() + "/bots/new-bot";
  EXPECT_EQ(ReadAll(made + "/bot.js"), std::string(BotRuntimeScript()));
  EXPECT_EQ(ReadBotToken(made), FakeDiscord::kGoodToken);
  EXPECT_EQ(progress_.back(), (std::pair<double, std::string>{1.0, "Discord bot ready!"}));
}

}  // namespace
}  // namespace kv::bot
