#include "service/background.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "service/control.h"
#include "service/daemon_lock.h"
#include "session/store.h"
#include "support/temp_config.h"
#include "support/wine.h"

namespace kv::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

// Records the calls; the test scripts the task's state, failures and what "run" does.
class FakeScheduler : public platform::TaskScheduler {
 public:
  std::string TaskName() const override { return "Scheduled Task Kestrova"; }
  Status Create(const std::string& program, const std::vector<std::string>& args) override {
    log("create " + program + " " + base::Join(args, " "));
    if (create_error) return Fail(Error(*create_error));
    installed = true;
    return Ok();
  }
  Status Run() override {
    log("run");
    if (run_error) return Fail(*run_error);
    if (on_run) on_run();
    return Ok();
  }
  Result<std::string> Query() override {
    log("query");
    if (!installed) return Fail("ERROR: The system cannot find the file specified.");
    return query_output;
  }
  Status End() override {
    log("end");
    if (on_end) on_end();
    return Ok();
  }
  Status Delete() override {
    log("delete");
    installed = false;
    return Ok();
  }
  Status SetEnabled(bool enabled) override {
    log(enabled ? "enable" : "disable");
    return Ok();
  }

  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }

  bool installed = false;
  std::string query_output = "TaskName: \\Kestrova\nStatus: Ready";
  std::optional<Error> create_error;
  std::optional<std::string> run_error;
  std::function<void()> on_run, on_end;

 private:
  void log(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// A stand-in daemon in this process: its control channel answers /ready, and a /shutdown
// makes it go away as a daemon that has stopped its servers.
class StandInDaemon {
 public:
  StandInDaemon(bool stops = true) : stops_(stops) {
    auto stop = StartControl([](net::Request&, net::ResponseWriter& w) { w.WriteHeader(204); },
                             [this] { asked_++; });
    EXPECT_TRUE(stop.has_value());
    stop_ = std::move(*stop);
    stopper_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested() && !(stops_ && asked_ > 0)) std::this_thread::sleep_for(10ms);
      if (stops_ && asked_ > 0) Close();
    });
  }
  ~StandInDaemon() {
    stopper_.request_stop();
    stopper_.join();
    Close();
  }
  void Close() {
    std::lock_guard lk(mu_);
    if (stop_) (void)stop_();
    stop_ = nullptr;
  }
  int Asked() const { return asked_; }

 private:
  bool stops_;
  std::atomic<int> asked_{0};
  std::mutex mu_;
  ControlStop stop_;
  std::jthread stopper_;
};

#ifdef _WIN32
// Windows is asked whether another process holds the daemon's lock by a read of its locked
// byte, which Windows bars and Wine lets by: under Wine a held lock cannot be seen.
#define KV_SKIP_WITHOUT_LOCK_PROBE() \
  if (testing::UnderWine()) GTEST_SKIP() << "Wine does not bar reads of a locked byte"
// cmd.exe reading its commands from a pipe that stays open lives as long as the test needs.
platform::Command idleProgram() {
  const char* comspec = std::getenv("ComSpec");
  return {.program = comspec != nullptr ? comspec : "C:\\Windows\\System32\\cmd.exe",
          .args = {"/d", "/q"}};
}
// A program that starts and ends without answering: cmd.exe ends at the end of its input.
std::string quickProgram() { return idleProgram().program; }
#else
#define KV_SKIP_WITHOUT_LOCK_PROBE()
platform::Command idleProgram() { return {.program = "/bin/sleep", .args = {"60"}}; }
std::string quickProgram() { return "/bin/true"; }
#endif

// A live process named in daemon.pid while the daemon's lock is held: a daemon that exists but
// does not answer.
class SilentDaemon {
 public:
  explicit SilentDaemon(const kv::testing::TempConfig& config) {
    child_ = std::move(platform::Spawn(idleProgram(), {.in = true}).value());
    fs::create_directories(config.ConfigDir());
    WriteAll(config.ConfigDir() + "/daemon.pid", std::to_string(child_->Pid()));
    lock_.emplace(platform::FileLock::Acquire(config.ConfigDir() + "/daemon.pid.lock").value());
  }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::optional<platform::FileLock> lock_;
};

class BackgroundTest : public kv::testing::ConfigTest {
 protected:
  std::string pref() { return store_->GetPref("background_enabled", "(unset)").value(); }

  BackgroundService::Options Options(bool no_service = false) const {
    return {.scheduler = fake_,
            .program = "/opt/kestrova/kestrova",
            .ready_wait = 300ms,
            .stop_wait = 2s,
            .no_service = no_service};
  }

  std::shared_ptr<FakeScheduler> fake_ = std::make_shared<FakeScheduler>();
  std::shared_ptr<session::Store> store_ = std::make_shared<session::Store>();
  BackgroundService svc_{Options(), store_};
};

TEST_F(BackgroundTest, StatusTextFollowsTheQuery) {
  struct Case {
    bool installed;
    std::string output, want;
  } cases[] = {
      {false, "", "not installed"},
      {true, "TaskName: \\Kestrova\nNext Run Time: N/A", "installed (Scheduled Task Kestrova)"},
      {true, "TaskName: \\Kestrova\nStatus:        Ready\nStatus: Running",
       "installed (Scheduled Task Kestrova) — Ready"},
      {true, "  STATUS:Disabled  \r\n", "installed (Scheduled Task Kestrova) — Disabled"},
  };
  for (const auto& c : cases) {
    fake_->installed = c.installed;
    fake_->query_output = c.output;
    EXPECT_EQ(svc_.StatusText(), c.want) << c.output;
  }
}

TEST_F(BackgroundTest, ServiceCommandsWithoutATaskOrDaemon) {
  ASSERT_TRUE(svc_.Install());
  EXPECT_EQ(pref(), "true");
  EXPECT_EQ(fake_->Calls(),
            (std::vector<std::string>{"create /opt/kestrova/kestrova daemon", "run"}));

  fake_->installed = false;
  auto en = svc_.Enable();
  ASSERT_FALSE(en.has_value());
  EXPECT_EQ(en.error().What(), "service is not installed — run `kestrova service install` first");
  EXPECT_EQ(pref(), "true");

  auto dis = svc_.Disable();
  ASSERT_FALSE(dis.has_value());
  EXPECT_EQ(dis.error().What(), "service is not installed");
  EXPECT_EQ(pref(), "false");

  auto rs = svc_.Restart();
  ASSERT_FALSE(rs.has_value());
  EXPECT_EQ(rs.error().What(), "service is not installed");

  ASSERT_TRUE(svc_.Uninstall());  // nothing to remove
  EXPECT_EQ(pref(), "false");
}

TEST_F(BackgroundTest, ATaskThatCannotStartIsReported) {
  fake_->run_error = "access denied";
  auto st = svc_.Install();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "task registered, but starting it failed: access denied");
}

TEST_F(BackgroundTest, EnableDisableAndUninstallOfAnInstalledTask) {
  fake_->installed = true;
  ASSERT_TRUE(svc_.Enable());
  ASSERT_TRUE(svc_.Disable());
  ASSERT_TRUE(svc_.Uninstall());
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"query", "enable", "run", "query", "end",
                                                      "disable", "query", "end", "delete"}));
}

TEST_F(BackgroundTest, DisableStopsADetachedDaemonAndSucceeds) {
  StandInDaemon daemon;
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(svc_.Disable());
  EXPECT_EQ(daemon.Asked(), 1);
  EXPECT_FALSE(Ready());
}

TEST_F(BackgroundTest, InstallStopsTheRunningDaemonFirst) {
  StandInDaemon daemon;
  ASSERT_TRUE(svc_.Install());
  EXPECT_EQ(daemon.Asked(), 1);
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{
                                "query", "query", "create /opt/kestrova/kestrova daemon", "run"}));
}

TEST_F(BackgroundTest, ADaemonThatDoesNotStopInTimeFailsTheStop) {
  fake_->installed = true;
  StandInDaemon daemon(/*stops=*/false);
  auto st = svc_.Disable();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "daemon did not stop within its server-save timeout");
  EXPECT_EQ(daemon.Asked(), 1);
}

TEST_F(BackgroundTest, ADaemonWithoutItsChannelCannotBeStopped) {
  KV_SKIP_WITHOUT_LOCK_PROBE();
  SilentDaemon silent(config_);
  ASSERT_TRUE(DaemonRunning());
  auto st = svc_.Disable();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(
      st.error().What().starts_with("could not stop the running daemon: daemon is not ready: "))
      << st.error().What();
  EXPECT_TRUE(st.error().What().ends_with(" (service: service is not installed)"))
      << st.error().What();
}

TEST_F(BackgroundTest, EnsureRunningUsesAnAnsweringDaemon) {
  StandInDaemon daemon;
  ASSERT_TRUE(store_->SetPrefs({{"background_enabled", "false"}}));
  auto r = BackgroundService(Options(/*no_service=*/true), store_).EnsureRunning();
  EXPECT_TRUE(r.ready);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(BackgroundTest, EnsureRunningLeavesTheServiceAloneWhenTold) {
  for (auto [no_service, enabled] : {std::pair{true, "true"}, std::pair{false, "false"}}) {
    ASSERT_TRUE(store_->SetPrefs({{"background_enabled", enabled}}));
    auto r = BackgroundService(Options(no_service), store_).EnsureRunning();
    EXPECT_FALSE(r.ready);
    EXPECT_FALSE(r.error.has_value());
  }
  EXPECT_TRUE(fake_->Calls().empty());
}

// While another program holds the preferences the choice is not known: nothing is installed
// or started on the default's word, and the caller is told why.
TEST_F(BackgroundTest, EnsureRunningStartsNothingWhileThePreferencesAreHeld) {
  ASSERT_TRUE(store_->SetPrefs({{"background_enabled", "false"}}));
  auto brief = std::make_shared<session::Store>(session::Store::Options{.lock_timeout = 50ms});
  auto lock = platform::FileLock::Acquire(config_.ConfigDir() + "/prefs.json.lock");
  ASSERT_TRUE(lock.has_value()) << lock.error().What();
  auto r = BackgroundService(Options(), brief).EnsureRunning();
  EXPECT_FALSE(r.ready);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->What().starts_with("not started, the preferences could not be read: "))
      << r.error->What();
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(BackgroundTest, EnsureRunningInstallsTheTaskAndWaitsForItsDaemon) {
  std::unique_ptr<StandInDaemon> daemon;
  fake_->on_run = [&] { daemon = std::make_unique<StandInDaemon>(); };
  auto r = svc_.EnsureRunning();
  EXPECT_TRUE(r.ready);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(fake_->Calls(),
            (std::vector<std::string>{"create /opt/kestrova/kestrova daemon", "run"}));
}

TEST_F(BackgroundTest, EnsureRunningWithASilentDaemon) {
  KV_SKIP_WITHOUT_LOCK_PROBE();
  SilentDaemon silent(config_);
  auto r = svc_.EnsureRunning();
  EXPECT_FALSE(r.ready);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->What(),
            "a daemon is already running but its control channel is unavailable; restart the "
            "background service before opening the CLI");
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(BackgroundTest, EnsureRunningWhenTheTaskStartsADaemonThatDoesNotAnswer) {
  KV_SKIP_WITHOUT_LOCK_PROBE();
  std::unique_ptr<SilentDaemon> silent;
  fake_->on_run = [&] { silent = std::make_unique<SilentDaemon>(config_); };
  auto r = svc_.EnsureRunning();
  EXPECT_FALSE(r.ready);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->What(),
            "daemon is starting but is not ready; see the daemon log or service journal");
}

TEST_F(BackgroundTest, EnsureRunningFallsBackToADetachedDaemon) {
  fake_->create_error = Error(platform::ErrSchedulerUnavailable);
  // A program that starts but never answers.
  BackgroundService svc({.scheduler = fake_, .program = quickProgram(), .ready_wait = 300ms},
                        store_);
  auto start = std::chrono::steady_clock::now();
  auto r = svc.EnsureRunning();
  EXPECT_FALSE(r.ready);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->What(),
            "daemon did not become ready; check daemon.log in the Kestrova config directory "
            "(service setup: the background service is not available on this system)");
  // Nothing was started by the scheduler, so only the detached daemon is waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms + 300ms);
  EXPECT_TRUE(fs::exists(config_.ConfigDir() + "/daemon.log"));

  BackgroundService missing(
      {.scheduler = fake_, .program = config_.Root() + "/missing", .ready_wait = 300ms}, store_);
  fake_->create_error.reset();
  r = missing.EnsureRunning();
  ASSERT_TRUE(r.error.has_value());
  // The reason is the system's own text.
  const std::string reason_at =
      "background service: <nil>; detached daemon: fork/exec " + config_.Root() + "/missing: ";
  EXPECT_TRUE(r.error->What().starts_with(reason_at)) << r.error->What();
  EXPECT_GT(r.error->What().size(), reason_at.size()) << r.error->What();
#ifndef _WIN32
  EXPECT_EQ(r.error->What(), reason_at + "No such file or directory");
#endif
}

TEST_F(BackgroundTest, UninstallKeepsServerFilesAndLocalBackups) {
  fs::create_directories(config_.ConfigDir() + "/backups/12");
  WriteAll(config_.ConfigDir() + "/backups/12/backup.zip", "zip");
  WriteAll(config_.ConfigDir() + "/session.json", "{}");
  fs::create_directories(config_.ConfigDir() + "/covers");
  fs::create_directories(config_.Home() + "/Kestrova Servers/mc");
  std::string program = config_.Root() + "/kestrova";
  WriteAll(program, "binary");
  BackgroundService svc({.scheduler = fake_, .program = program}, store_);
  bool stopped = false;
  auto r = svc.UninstallApp([&] { stopped = true; });
  EXPECT_FALSE(fs::exists(program));
  EXPECT_TRUE(stopped);
  // Compared as paths: Windows joins with its own separator.
  EXPECT_EQ(fs::path(r.kept_folder), fs::path(config_.Home()) / "Kestrova Servers");
  EXPECT_TRUE(fs::exists(config_.ConfigDir() + "/backups/12/backup.zip"));
  EXPECT_FALSE(fs::exists(config_.ConfigDir() + "/session.json"));
  EXPECT_FALSE(fs::exists(config_.ConfigDir() + "/covers"));
  EXPECT_TRUE(fs::exists(config_.Home() + "/Kestrova Servers/mc"));
  ASSERT_GE(r.notes.size(), 1u);
  const std::string kept = "your local backups were kept in: ";
  ASSERT_TRUE(r.notes[0].starts_with(kept)) << r.notes[0];
  EXPECT_EQ(fs::path(r.notes[0].substr(kept.size())), fs::path(config_.ConfigDir()) / "backups");
}

}  // namespace
}  // namespace kv::service
