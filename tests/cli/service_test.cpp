// The service commands and the terminal UI's start-up through the built program, with the
// scheduler that KV_TEST_SCHEDULER selects: it records instead of registering, and its "run"
// starts the daemon as the system would.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "local/helpers.h"
#include "service/control.h"
#include "service/daemon_lock.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "support/wine.h"

namespace kv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::local::testing::WaitUntil;
using kv::testing::ReadAll;
using kv::testing::RunOptions;
using kv::testing::RunProgram;
using kv::testing::WriteAll;

class ServiceCommandTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    fs::create_directories(config_.ConfigDir());
    WriteAll(config_.ConfigDir() + "/prefs.json",
             "{\"webpanel_port\": \"" + std::to_string(kv::testing::FreePort()) + "\"}");
  }
  void TearDown() override { kv::testing::StopDaemonIn(config_.ConfigDir()); }

  RunOptions opts(std::string stdin_text = "") const {
    RunOptions o{.env = config_.Env()};
    o.env["KV_TEST_SCHEDULER"] = record();
    o.env["KV_NO_SERVICE"] = "";
    o.stdin_text = std::move(stdin_text);
    return o;
  }
  std::string record() const { return config_.Root() + "/scheduler.log"; }
  // The calls recorded since the last look.
  std::vector<std::string> newCalls() {
    auto all = base::Split(ReadAll(record()), '\n');
    if (!all.empty() && all.back().empty()) all.pop_back();
    std::vector<std::string> out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }
  std::string createLine() const {
    return "create " + base::DumpJson(base::Json::array(
                           {fs::canonical(kv::testing::KestrovaBinaryPath()).string(), "daemon"}));
  }
  std::string pref(const std::string& key) {
    auto j = base::ParseJson(ReadAll(config_.ConfigDir() + "/prefs.json"));
    return j && j->contains(key) ? (*j)[key].get<std::string>() : "";
  }
  void expectRun(const std::vector<std::string>& args, const std::string& out) {
    auto r = RunProgram(args, opts());
    EXPECT_EQ(r.out, out) << base::Join(args, " ") << "\n" << r.err;
    EXPECT_EQ(r.err, "") << base::Join(args, " ");
    EXPECT_EQ(r.exit_code, 0) << base::Join(args, " ");
  }

  size_t seen_ = 0;
};

TEST_F(ServiceCommandTest, TheLifeOfTheBackgroundService) {
  expectRun({"service", "install"},
            "Background service installed and started — `kestrova daemon` now runs at "
            "boot/logon.\n");
  EXPECT_EQ(newCalls(), (std::vector<std::string>{createLine(), "run"}));
  EXPECT_EQ(pref("background_enabled"), "true");
  ASSERT_TRUE(WaitUntil([] { return service::Ready(); }, 20s)) << ReadAll(record() + ".out");

  // Wine does not bar a read of a byte another program has locked, so a running daemon's lock
  // cannot be seen there (the service tests say so too).
  if (!kv::testing::UnderWine()) {
    expectRun({"service", "status"},
              "Background service: installed (Scheduled Task Kestrova) — Ready\nDaemon: running\n");
  }
  newCalls();

  expectRun({"service", "disable"}, "Background service disabled.\n");
  EXPECT_EQ(newCalls(), (std::vector<std::string>{"query", "end", "disable", "query"}));
  EXPECT_FALSE(service::Ready());
  EXPECT_FALSE(service::DaemonRunning());
  EXPECT_EQ(pref("background_enabled"), "false");
  expectRun({"service", "status"},
            "Background service: installed (Scheduled Task Kestrova) — Disabled\nDaemon: not "
            "running\n");

  // The task is there but disabled; a restart brings it and its daemon back.
  expectRun({"service", "restart"}, "Background service restarted.\n");
  EXPECT_TRUE(service::Ready());
  EXPECT_EQ(pref("background_enabled"), "true");
  newCalls();

  expectRun({"service", "uninstall"}, "Background service removed.\n");
  EXPECT_EQ(newCalls(), (std::vector<std::string>{"query", "end", "delete", "query"}));
  EXPECT_FALSE(service::Ready());
  EXPECT_EQ(pref("background_enabled"), "false");
  expectRun({"service", "status"}, "Background service: not installed\nDaemon: not running\n");

  auto enable = RunProgram({"service", "enable"}, opts());
  EXPECT_EQ(enable.err,
            "kestrova: service is not installed — run `kestrova service install` first\n");
  EXPECT_EQ(enable.exit_code, 1);
}

TEST_F(ServiceCommandTest, TheTerminalUIStartsTheServiceAndBecomesItsClient) {
  auto tui = RunProgram({}, opts());
  EXPECT_EQ(tui.exit_code, 0) << tui.err;
  EXPECT_EQ(tui.err, "");
  EXPECT_EQ(newCalls(), (std::vector<std::string>{createLine(), "run"}));
  // The daemon outlives the terminal UI that started it.
  EXPECT_TRUE(service::Ready());

  // The next terminal UI finds it answering and installs nothing.
  tui = RunProgram({}, opts());
  EXPECT_EQ(tui.exit_code, 0) << tui.err;
  EXPECT_TRUE(newCalls().empty());
  ASSERT_TRUE(service::ControlShutdown());
  EXPECT_TRUE(WaitUntil([] { return !service::DaemonRunning(); }, 20s));
}

TEST_F(ServiceCommandTest, WithoutAnyScheduledTaskTheTerminalUIStartsADetachedDaemon) {
  auto o = opts();
  o.env["KV_TEST_SCHEDULER"] = "/dev/null";  // nothing is ever installed there
  auto tui = RunProgram({}, o);
  EXPECT_EQ(tui.exit_code, 0);
  EXPECT_EQ(tui.err,
            "kestrova: background service: task registered, but starting it failed: the "
            "task does not exist\n");
  EXPECT_TRUE(service::Ready());
  EXPECT_TRUE(fs::exists(config_.ConfigDir() + "/daemon.log"));

  // disable stops a daemon that has no task behind it, and succeeds.
  auto r = RunProgram({"service", "disable"}, o);
  EXPECT_EQ(r.out, "Background service disabled.\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(service::DaemonRunning());
}

}  // namespace
}  // namespace kv::cli
