#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cli/cli.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "support/wait.h"
#include "support/wine.h"

namespace kv::cli {
namespace {

using namespace std::chrono_literals;
using kv::testing::RunOptions;
using kv::testing::RunProgram;

class CommandsTest : public kv::testing::ConfigTest {
 protected:
  RunOptions opts(std::string stdin_text = "") const {
    RunOptions o;
    o.env = config_.Env();
    o.stdin_text = std::move(stdin_text);
    return o;
  }
};

TEST(Usage, LayoutOfTheHelpText) {
  auto text = UsageText();
  EXPECT_TRUE(text.starts_with("Kestrova CLI 3.37.8.0\n\nUsage:\n"));
  EXPECT_NE(
      text.find(
          "\n  kestrova daemon                  run headless: web panel + game servers, no UI\n"),
      std::string::npos);
  EXPECT_NE(
      text.find("\n                                   (install | uninstall | enable | disable | "
                "restart | status)\n"),
      std::string::npos);
  EXPECT_NE(text.find("(server files in ~/Kestrova Servers are kept)"), std::string::npos);
  EXPECT_TRUE(text.ends_with("open.\n"));
}

TEST(Usage, ReportModeWord) {
  struct Case {
    Args args;
    const char* want;
  } cases[] = {{{}, "tui"},
               {{"daemon"}, "daemon"},
               {{"diag", "x"}, "diag"},
               {{"service"}, "service"},
               {{"uninstall"}, "uninstall"},
               {{"update"}, "cli"},
               {{"-v"}, "cli"},
               {{"Daemon"}, "cli"}};
  for (const auto& c : cases) EXPECT_EQ(ReportModeWord(c.args), c.want);
}

TEST_F(CommandsTest, VersionHelpAndUnknownWords) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
  } cases[] = {
      {{"-v"}, "kestrova 3.37.8.0\n", "", 0},
      {{"version"}, "kestrova 3.37.8.0\n", "", 0},
      {{"--version", "extra"}, "kestrova 3.37.8.0\n", "", 0},
      {{"-h"}, UsageText(), "", 0},
      {{"help"}, UsageText(), "", 0},
      {{"--help"}, UsageText(), "", 0},
      {{"Version"}, UsageText(), "kestrova: unknown command: Version\n\n", 1},
      {{"frobnicate"}, UsageText(), "kestrova: unknown command: frobnicate\n\n", 1},
      {{"service"},
       "",
       "kestrova: usage: kestrova service install|uninstall|enable|disable|restart|status\n",
       1},
      {{"service", "bogus"},
       "",
       "kestrova: unknown service command: bogus\n"
       "usage: kestrova service install|uninstall|enable|disable|restart|status\n",
       1},
      {{"service", "status", "ignored"},
       "Background service: not installed\nDaemon: not running\n",
       "",
       0},
      {{"diag"}, "", "kestrova: usage: kestrova diag test-event\n", 1},
      {{"diag", "other"}, "", "kestrova: usage: kestrova diag test-event\n", 1},
  };
  for (const auto& c : cases) {
    auto r = RunProgram(c.args, opts());
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.exit_code, c.code) << c.args[0];
  }
}

// libcurl and the libraries it brings load with the first request, so a command that makes
// none starts without them. The loader's own trace says what it opened.
TEST_F(CommandsTest, CommandsWithoutRequestsDoNotLoadLibcurl) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows program links libcurl into itself: there is nothing to load";
#endif
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"help"}}) {
    auto o = opts();
    o.env["LD_DEBUG"] = "libs";
    auto r = RunProgram(args, o);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_NE(r.err.find("libc.so.6"), std::string::npos) << args[0] << ": no loader trace";
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << args[0];
  }
}

TEST_F(CommandsTest, DiagPrintsTheSettingsInForce) {
  auto o = opts();
  o.env["GLITCHTIP_ENVIRONMENT"] = "  staging ";
  o.env["GLITCHTIP_SAMPLE_RATE"] = "0.5";
  o.env["GLITCHTIP_TRACES_SAMPLE_RATE"] = "not a number";
  auto r = RunProgram({"diag", "test-event", "more"}, o);
  EXPECT_EQ(r.out,
            "Error reporting\n"
            "  enabled     : false\n"
            "  environment : staging\n"
            "  release     : kestrova-cli@3.37.8.0\n"
            "  sample rate : 0.5 (traces 0.05)\n");
  EXPECT_EQ(r.err, "\nReporting is off — set GLITCHTIP_DSN / GLITCHTIP_ENABLED=true.\n");
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(CommandsTest, UnusableSessionStopsBothModes) {
  std::filesystem::create_directories(config_.ConfigDir());
  kv::testing::WriteAll(config_.ConfigDir() + "/session.json", "{broken");
  auto daemon = RunProgram({"daemon"}, opts());
  EXPECT_EQ(daemon.exit_code, 1);
  EXPECT_TRUE(daemon.err.starts_with("kestrova: failed to load session: ")) << daemon.err;
  EXPECT_FALSE(std::filesystem::exists(config_.ConfigDir() + "/daemon.pid"));
  auto tui = RunProgram({}, opts());
  EXPECT_EQ(tui.exit_code, 1);
  EXPECT_TRUE(tui.err.starts_with("kestrova: failed to load session: ")) << tui.err;
}

TEST_F(CommandsTest, UninstallAsksFirst) {
  for (std::string answer : {"yes\n", "\n", ""}) {
    auto r = RunProgram({"uninstall"}, opts(answer));
    EXPECT_EQ(r.out,
              "This will stop every running server, remove the background service,\n"
              "the kestrova binary and its configuration.\n"
              "Your server files (~/Kestrova Servers) will be KEPT.\n"
              "Type 'uninstall' to confirm: Cancelled.\n");
    EXPECT_EQ(r.exit_code, 0);
  }
}

// Runs a copy of the program, since uninstalling removes the program's own file.
TEST_F(CommandsTest, UninstallRemovesConfigurationAndProgramButKeepsServersAndBackups) {
  namespace fs = std::filesystem;
  std::string copy = config_.Root() + "/bin/" + kv::testing::kKestrovaFileName;
  fs::create_directories(config_.Root() + "/bin");
  fs::create_directories(config_.Home() + "/Kestrova Servers/mc");

  for (auto [args, input] : {std::pair{std::vector<std::string>{}, std::string("  UNINSTALL \n")},
                             std::pair{std::vector<std::string>{"-y"}, std::string()}}) {
    fs::copy_file(kv::testing::KestrovaBinaryPath(), copy, fs::copy_options::overwrite_existing);
    fs::create_directories(config_.ConfigDir());
    kv::testing::WriteAll(config_.ConfigDir() + "/prefs.json", "{}");
    auto o = opts(input);
    o.program = copy;
    std::vector<std::string> argv{"uninstall"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProgram(argv, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Kestrova was uninstalled.\nYour server files were kept in: " +
                         kv::platform::UTF8Of(kv::platform::PathFromUTF8(config_.Home()) /
                                              "Kestrova Servers") +
                         "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(config_.ConfigDir()));
    // Windows keeps a running program's file: it goes once the program has ended, tried again
    // every two seconds or so for ten rounds.
    EXPECT_TRUE(kv::testing::WaitUntil([&] { return !fs::exists(copy); }, 25s)) << copy;
    EXPECT_TRUE(fs::exists(config_.Home() + "/Kestrova Servers/mc"));
  }

  // Local backups stay where they are, and the user is told so.
  fs::copy_file(kv::testing::KestrovaBinaryPath(), copy);
  fs::create_directories(config_.ConfigDir() + "/backups/12");
  kv::testing::WriteAll(config_.ConfigDir() + "/backups/12/backup-1.zip", "zip");
  kv::testing::WriteAll(config_.ConfigDir() + "/session.json", "{}");
  auto o = opts();
  o.program = copy;
  auto r = RunProgram({"uninstall", "--yes"}, o);
  EXPECT_EQ(r.exit_code, 0);
  // The configuration folder as the program names it, which on Windows joins with `\`.
  auto config_dir = kv::platform::ConfigDir();
  ASSERT_TRUE(config_dir);
  EXPECT_EQ(r.err, "note: your local backups were kept in: " +
                       kv::platform::UTF8Of(kv::platform::PathFromUTF8(*config_dir) / "backups") +
                       "\n");
  EXPECT_TRUE(fs::exists(config_.ConfigDir() + "/backups/12/backup-1.zip"));
  EXPECT_FALSE(fs::exists(config_.ConfigDir() + "/session.json"));
}

// With a daemon running, the uninstall has it stop its servers and end before the files go.
TEST_F(CommandsTest, UninstallStopsTheRunningDaemon) {
  if (kv::testing::UnderWine()) {
    GTEST_SKIP() << "Wine does not bar a read of a byte another program has locked, so the "
                    "uninstall cannot see the daemon's lock there and wait for its end";
  }
  namespace fs = std::filesystem;
  fs::create_directories(config_.ConfigDir());
  kv::testing::WriteAll(config_.ConfigDir() + "/prefs.json",
                        "{\"webpanel_port\": \"" + std::to_string(kv::testing::FreePort()) + "\"}");
  kv::testing::Child daemon({"daemon"}, opts());
  ASSERT_TRUE(daemon.WaitForOut("kestrova daemon: web panel on", 20s));
  for (int i = 0; i < 500 && !fs::exists(config_.ConfigDir() + "/daemon-control.json"); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(config_.ConfigDir() + "/daemon-control.json"));

  std::string copy = config_.Root() + "/" + kv::testing::kKestrovaFileName;
  fs::copy_file(kv::testing::KestrovaBinaryPath(), copy);
  auto o = opts();
  o.program = copy;
  o.env["KV_TEST_SCHEDULER"] = config_.Root() + "/scheduler.log";
  auto r = RunProgram({"uninstall", "-y"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(daemon.Wait(20s), 0);
  EXPECT_NE(daemon.Out().find("kestrova daemon: shutting down…"), std::string::npos);
  EXPECT_FALSE(fs::exists(config_.ConfigDir()));
  EXPECT_EQ(kv::testing::ReadAll(config_.Root() + "/scheduler.log"), "query\nquery\n");
}

}  // namespace
}  // namespace kv::cli
