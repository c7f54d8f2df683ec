#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <optional>

#include "base/strings.h"
#include "local/helpers.h"
#include "local/java.h"
#include "local/manager.h"
#include "local/pidstore.h"
#include "local/startscript.h"
#include "platform/detach.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/script.h"
#include "support/manual_clock.h"
#include "support/temp_config.h"
#ifdef _WIN32
#include "support/windows/stand_ins.h"
#endif

namespace kv::local {
namespace {

using kv::testing::ScopedEnv;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using testing::ConsoleHas;
using testing::LineStartingWith;
using testing::PowerReport;
using testing::ReportRecorder;
using testing::WaitForLine;
using testing::WaitUntil;
using testing::WriteStartScript;

int pidFromLine(const std::string& line) {
  auto sp = line.rfind(' ');
  return sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
}

class ProcessTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    recorder_.Attach(*manager_);
  }

  std::shared_ptr<Process> Server(int id, const std::string& slug, const std::string& args = "") {
    std::string dir = ServerDir("s" + std::to_string(id));
    WriteStartScript(dir, args);
    return manager_->GetOrCreate(id, dir, slug, 25565);
  }

  ReportRecorder recorder_;  // outlives the manager, which reports until it is gone
  // No Java search outside the test's own folders.
  std::unique_ptr<Manager> manager_ = std::make_unique<Manager>(
      Manager::Options{.stop_grace = 400ms,
                       .java = std::make_shared<JavaRuntimes>(
                           JavaSettings{.adoptium_base_url = "http://127.0.0.1:9",
                                        .corretto_base_url = "http://127.0.0.1:9",
                                        .system_roots = std::vector<std::string>{},
                                        .cache_root = config_.Root() + "/java-cache"}),
                       .store = std::make_shared<session::Store>()});
};

TEST_F(ProcessTest, StartsEchoesCommandsAndStopsOverStandardInput) {
  auto p = Server(7, "minecraft_bedrock");
  ASSERT_TRUE(p->Start());
  EXPECT_TRUE(p->IsRunning());
  ASSERT_TRUE(WaitForLine(*p, "fake game server ready"));
  EXPECT_TRUE(WaitForLine(*p, "fake game server: logging to stderr"));
  EXPECT_TRUE(ConsoleHas(*p, "[kestrova] Server started."));
  EXPECT_GE(p->UptimeSeconds(), 0);

  ASSERT_TRUE(p->SendCommand("say hello"));
  EXPECT_TRUE(ConsoleHas(*p, "> say hello"));
  EXPECT_TRUE(WaitForLine(*p, "echo: say hello"));

  ASSERT_TRUE(p->Stop());
  EXPECT_TRUE(ConsoleHas(*p, "[kestrova] Stopping server…"));
  ASSERT_TRUE(WaitForLine(*p, "[kestrova] Server stopped."));
  EXPECT_TRUE(ConsoleHas(*p, "stopping"));  // it ended on "stop", not by the kill
  EXPECT_FALSE(p->IsRunning());
  EXPECT_EQ(p->UptimeSeconds(), -1);
  EXPECT_TRUE(recorder_.WaitFor({7, "online", ""}));
  EXPECT_TRUE(recorder_.WaitFor({7, "offline", ""}));

  auto st = p->SendCommand("list");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "server not running");
  EXPECT_EQ(p->Tail(1), std::vector<std::string>{"[kestrova] Server is not running."});
}

// A server's start is stamped with its manager's clock and its uptime told by it.
TEST_F(ProcessTest, UptimeFollowsTheManagersClock) {
  auto clock = kv::testing::NewManualClock();
  manager_ = std::make_unique<Manager>(Manager::Options{
      .stop_grace = 400ms, .store = std::make_shared<session::Store>(), .clock = clock});
  auto p = Server(8, "minecraft_bedrock");
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(WaitForLine(*p, "fake game server ready"));
  EXPECT_EQ(p->UptimeSeconds(), 0);
  clock->Advance(std::chrono::hours(2));
  EXPECT_EQ(p->UptimeSeconds(), 7200);
  ASSERT_TRUE(p->Stop());
  ASSERT_TRUE(WaitForLine(*p, "[kestrova] Server stopped."));
  EXPECT_EQ(p->UptimeSeconds(), -1);
}

TEST_F(ProcessTest, StartOfARunningServerLaunchesNothing) {
  auto p = Server(8, "valheim");
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(WaitForLine(*p, "fake game server ready"));
  auto before = running_.Load();
  ASSERT_TRUE(p->Start());
  EXPECT_EQ(p->Tail(1), std::vector<std::string>{"[kestrova] Already running."});
  EXPECT_EQ(running_.Load(), before);
}

// Whoever reads "Server stopped." can start the server again at once.
TEST_F(ProcessTest, AStoppedServerIsIdleAsSoonAsItSaysSo) {
  auto p = Server(80, "valheim", "--grandchild");  // its end takes the job a moment longer
  std::atomic<int> running_then{-1};
  auto unsubscribe = p->OnLine([&](const std::string& line) {
    if (line == "[kestrova] Server stopped.") running_then = p->IsRunning() ? 1 : 0;
  });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    running_then = -1;
    ASSERT_TRUE(p->Start());
    ASSERT_TRUE(WaitUntil([&] { return !LineStartingWith(*p, "grandchild ").empty(); }));
    ASSERT_TRUE(p->Stop());
    ASSERT_TRUE(WaitUntil([&] { return running_then.load() != -1; }));
    EXPECT_EQ(running_then.load(), 0);
  }
  ASSERT_TRUE(p->Start());
  EXPECT_FALSE(ConsoleHas(*p, "[kestrova] Already running."));
  unsubscribe();
}

TEST_F(ProcessTest, ExitCodeThreeIsACrashReportedOffline) {
  auto p = Server(9, "valheim");
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(WaitForLine(*p, "fake game server ready"));
  ASSERT_TRUE(p->SendCommand("crash"));
  ASSERT_TRUE(recorder_.WaitFor({9, "offline", "crash"}));
  EXPECT_TRUE(ConsoleHas(*p, "fatal: crash requested"));
  EXPECT_FALSE(ConsoleHas(*p, "[kestrova] Server stopped."));
  EXPECT_TRUE(WaitUntil([&] { return !p->IsRunning(); }));
}

TEST_F(ProcessTest, IgnoredStopEndsInAKillAfterTheGracePeriod) {
  auto p = Server(10, "cs2", "--ignore-stop");
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(WaitForLine(*p, "fake game server ready"));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->Stop());
  ASSERT_TRUE(WaitForLine(*p, "echo: quit"));  // the stop command went out and was ignored
  EXPECT_TRUE(p->IsRunning());
  ASSERT_TRUE(WaitForLine(*p, "[kestrova] Server stopped."));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_TRUE(recorder_.WaitFor({10, "offline", ""}));
}

TEST_F(ProcessTest, GamesWithoutAStopCommandAreKilledAtOnce) {
  auto p = Server(11, "valheim", "--ignore-stop");
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(WaitForLine(*p, "fake game server ready"));
  ASSERT_TRUE(p->Stop());
  ASSERT_TRUE(WaitForLine(*p, "[kestrova] Server stopped.", 2s));
  EXPECT_FALSE(ConsoleHas(*p, "echo: quit"));
  EXPECT_FALSE(ConsoleHas(*p, "echo: stop"));
}

TEST_F(ProcessTest, ALateKillNeverHitsANewerRun) {
  auto p = Server(12, "cs2", "--ignore-stop");
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(WaitForLine(*p, "fake game server ready"));
  ASSERT_TRUE(p->Stop());  // its late kill is due in 400 ms
  ASSERT_TRUE(p->Kill());
  ASSERT_TRUE(WaitUntil([&] { return !p->IsRunning(); }));
  ASSERT_TRUE(p->Start());
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(p->IsRunning());
  ASSERT_TRUE(p->SendCommand("still here"));
  EXPECT_TRUE(WaitForLine(*p, "echo: still here"));
}

TEST_F(ProcessTest, AGrandchildDiesWithItsServer) {
  struct Case {
    const char* name;
    std::function<void(Process&)> end;
  };
  std::vector<Case> cases = {
      {"kill", [](Process& p) { ASSERT_TRUE(p.Kill()); }},
      {"crash", [](Process& p) { ASSERT_TRUE(p.SendCommand("crash")); }},
  };
  int id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Server(id++, "valheim", "--grandchild");
    ASSERT_TRUE(p->Start());
    ASSERT_TRUE(WaitUntil([&] { return !LineStartingWith(*p, "grandchild ").empty(); }));
    int grandchild = pidFromLine(LineStartingWith(*p, "grandchild "));
    ASSERT_GT(grandchild, 1);
    ASSERT_TRUE(platform::PIDAlive(grandchild));
    c.end(*p);
    EXPECT_TRUE(WaitUntil([&] { return !p->IsRunning(); }));
    EXPECT_TRUE(WaitUntil([&] { return !platform::PIDAlive(grandchild); }));
  }
}

TEST_F(ProcessTest, KillWritesItsLineEvenWhenNothingRuns) {
  auto p = Server(13, "valheim");
  ASSERT_TRUE(p->Kill());
  EXPECT_EQ(p->Tail(0), std::vector<std::string>{"[kestrova] Force kill requested."});
  ASSERT_TRUE(p->Stop());
  EXPECT_EQ(p->Tail(1), std::vector<std::string>{"[kestrova] Server is not running."});
}

TEST_F(ProcessTest, RestartStartsAgainAndReportsTheRestart) {
  auto p = Server(14, "valheim");
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(WaitForLine(*p, "fake game server ready"));
  int first = running_.Load().at(0).pid;
  ASSERT_TRUE(p->Restart());
  EXPECT_TRUE(p->IsRunning());
  auto entries = running_.Load();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].pid, first);
  EXPECT_TRUE(recorder_.WaitFor({14, "offline", "restart"}));
  EXPECT_TRUE(recorder_.WaitFor({14, "online", "restart"}));

  // A restart of a stopped server is a start.
  ASSERT_TRUE(p->Kill());
  ASSERT_TRUE(WaitUntil([&] { return !p->IsRunning(); }));
  ASSERT_TRUE(p->Restart());
  EXPECT_TRUE(p->IsRunning());
}

TEST_F(ProcessTest, WithStoppedRunsOnlyWhileStoppedAndIdle) {
  auto p = Server(15, "valheim");
  bool ran = false;
  auto fn = [&]() -> Status {
    ran = true;
    return Ok();
  };
  ASSERT_TRUE(p->WithStopped(fn));
  EXPECT_TRUE(ran);

  ran = false;
  {
    auto busy = testing::RuntimeAccess::LifecycleLock(*p);
    auto st = p->WithStopped(fn);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), "server lifecycle operation in progress; please wait");
  }
  ASSERT_TRUE(p->Start());
  auto st = p->WithStopped(fn);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "stop the server before updating it");
  EXPECT_FALSE(ran);
}

TEST_F(ProcessTest, StartRefusals) {
  std::string no_script = ServerDir("empty");
  WriteAll(no_script + "/notes.sh", "# only a comment\n");
  struct Case {
    const char* name;
    std::string folder;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no path", "", "server has no local path"},
      {"missing folder", config_.Root() + "/nowhere",
       "server folder not found on this device: " + config_.Root() + "/nowhere"},
      {"no usable script", no_script,
       "start script (start.bat / start.sh) missing in " + no_script + ". Reinstall this server"},
  };
  int id = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = manager_->GetOrCreate(id++, c.folder, "valheim", 0);
    auto st = p->Start();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), c.want);
    EXPECT_FALSE(p->IsRunning());
  }
  EXPECT_TRUE(running_.Load().empty());
}

TEST_F(ProcessTest, AStartScriptThatCannotRunEndsAsACrash) {
  std::string dir = ServerDir("broken");
  // Anything at the native script's path is what a start runs, usable or not.
  fs::create_directory(kv::platform::PathFromUTF8(dir + "/" + NativeStartScriptName()));
  auto p = manager_->GetOrCreate(40, dir, "valheim", 0);
  ASSERT_TRUE(p->Start());  // bash or cmd.exe itself starts and then fails on the folder
  EXPECT_TRUE(recorder_.WaitFor({40, "offline", "crash"}));
}

TEST_F(ProcessTest, ConsoleKeepsItsLinesAcrossRunsAndTheLogHoldsTheTranscript) {
  auto p = Server(16, "valheim");
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(p->SendCommand("first run"));
  ASSERT_TRUE(WaitForLine(*p, "echo: first run"));
  ASSERT_TRUE(p->Stop());
  ASSERT_TRUE(WaitForLine(*p, "[kestrova] Server stopped."));
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(p->SendCommand("second run"));
  ASSERT_TRUE(WaitForLine(*p, "echo: second run"));
  EXPECT_TRUE(ConsoleHas(*p, "echo: first run"));

  std::string log = ReadAll(p->Path() + "/logs/latest-cli-console.log");
  auto first = log.find("echo: first run\n");
  auto second = log.find("echo: second run\n");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_NE(log.find("> first run\n"), std::string::npos);
  EXPECT_NE(log.find("fake game server ready\n"), std::string::npos);
}

TEST_F(ProcessTest, ABlockedSubscriberDoesNotSlowTheServer) {
  auto p = Server(17, "valheim");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> seen{0};
  auto unsubscribe = p->OnLine([&](const std::string&) {
    seen++;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  });
  std::atomic<int> fast{0};
  auto unsubscribe_fast = p->OnLine([&](const std::string&) { fast++; });

  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(p->SendCommand("flood 50000"));
  ASSERT_TRUE(p->SendCommand("done flooding"));
  ASSERT_TRUE(WaitForLine(*p, "echo: done flooding", 30s));
  EXPECT_TRUE(ConsoleHas(*p, "flood line 49999 " + std::string(64, 'x')));
  EXPECT_EQ(seen.load(), 1);  // still stuck in its first line
  EXPECT_TRUE(WaitUntil([&] { return fast.load() > 50000; }, 30s)) << fast.load();

  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  unsubscribe();
  unsubscribe();  // a second call changes nothing
  int after = seen.load();
  ASSERT_TRUE(p->SendCommand("after unsubscribe"));
  ASSERT_TRUE(WaitForLine(*p, "echo: after unsubscribe"));
  EXPECT_TRUE(WaitUntil([&] { return fast.load() > 50003; }));
  EXPECT_EQ(seen.load(), after);
  unsubscribe_fast();
}

TEST_F(ProcessTest, RunningRecordFollowsTheRun) {
  auto p = Server(18, "valheim");
  ASSERT_TRUE(p->Start());
  auto entries = running_.Load();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e.server_id, 18);
  EXPECT_EQ(e.proc_name, platform::ScriptProcessName());
  EXPECT_EQ(kv::platform::PathFromUTF8(e.script),
            kv::platform::PathFromUTF8(p->Path() + "/" + NativeStartScriptName()));
  EXPECT_EQ(e.game_slug, "valheim");
  EXPECT_EQ(e.port, 25565);
  EXPECT_EQ(e.start_token, platform::PIDIdentityToken(e.pid));
  EXPECT_TRUE(recordedRunAlive(e.pid, e.proc_name, e.start_token));
  ASSERT_TRUE(p->Kill());
  EXPECT_TRUE(WaitUntil([this] { return running_.Load().empty(); }));
}

TEST_F(ProcessTest, NoiseNeverReachesTheConsole) {
  auto p = Server(19, "valheim");
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(p->SendCommand("Press any key to continue . . ."));
  ASSERT_TRUE(p->SendCommand("marker"));
  ASSERT_TRUE(WaitForLine(*p, "echo: marker"));
  EXPECT_FALSE(ConsoleHas(*p, "echo: Press any key to continue . . ."));
  EXPECT_TRUE(ConsoleHas(*p, "> Press any key to continue . . ."));
}

TEST_F(ProcessTest, JavaServersGetTheChosenRuntimeFirstOnTheirPath) {
  std::string home = config_.Root() + "/jdks/jdk-21.0.5+11";
  fs::create_directories(home + "/bin");
  // Answers the launch mitigation's probes as an unaffected runtime would.
#ifdef _WIN32
  const std::string java = home + "/bin/java.exe";
  fs::copy_file(kv::platform::PathFromUTF8(kv::testing::WindowsStandIn("fake_program.exe")),
                kv::platform::PathFromUTF8(java));
  WriteAll(home + "/release", "JAVA_VERSION=\"21.0.14\"\r\n");
  const std::string sep = ";";
#else
  const std::string java = home + "/bin/java";
  WriteAll(java,
           "#!/bin/sh\necho 'openjdk version \"21.0.5\"' >&2\n"
           "[ \"$1\" = -XshowSettings:properties ] && printf '    os.arch = amd64\\n    "
           "java.runtime.version = 21.0.14+7\\n'\nexit 0\n");
  EXPECT_TRUE(kv::platform::SetMode(java, kv::platform::kExecutableMode));
  const std::string sep = ":";
#endif
  ScopedEnv env;
  env.Set("JAVA_HOME", home);
  env.Set("PATH", config_.Root() + "/empty-bin");
  // The runtime spells what it joins with this system's separators.
  auto line = [](Process& p, const std::string& want) {
    const std::string name = want.substr(0, want.find('=') + 1);
    return WaitUntil(
        [&] { return testing::Native(LineStartingWith(p, name)) == testing::Native(want); });
  };

  auto p = Server(50, "minecraft");
  ASSERT_TRUE(p->Start());
  EXPECT_EQ(testing::Native(LineStartingWith(*p, "[Java] ")),
            testing::Native("[Java] Using JAVA_HOME Java 21 at " + java));
  ASSERT_TRUE(p->SendCommand("env JAVA_HOME"));
  ASSERT_TRUE(p->SendCommand("env PATH"));
  EXPECT_TRUE(line(*p, "env JAVA_HOME=" + home));
  EXPECT_TRUE(line(*p, "env PATH=" + home + "/bin" + sep + config_.Root() + "/empty-bin"));

  // Other games get no Java.
  auto other = Server(51, "valheim");
  ASSERT_TRUE(other->Start());
  ASSERT_TRUE(other->SendCommand("env PATH"));
  EXPECT_TRUE(line(*other, "env PATH=" + config_.Root() + "/empty-bin"));
}

TEST_F(ProcessTest, AFailedJavaLookupFallsBackToThePathJava) {
  ScopedEnv env;
  env.Set("JAVA_HOME", std::nullopt);
  env.Set("PATH", config_.Root() + "/empty-bin");
  auto p = Server(52, "hytale");
  ASSERT_TRUE(p->Start());
  EXPECT_TRUE(p->IsRunning());
  auto failed = LineStartingWith(*p, "[kestrova] Java auto-resolve failed: ");
  ASSERT_FALSE(failed.empty());
  EXPECT_TRUE(failed.ends_with(". Falling back to system PATH java.")) << failed;
  EXPECT_TRUE(ConsoleHas(*p, "[Java] No Java 25+ found on system. Downloading Temurin 25…"));
}

TEST_F(ProcessTest, DeletedAndClosingManagersRefuseStarts) {
  auto p = Server(60, "valheim");
  {
    auto life = testing::RuntimeAccess::LifecycleLock(*p);
    testing::RuntimeAccess::MarkDeleted(*p);
  }
  testing::RuntimeAccess::ForgetDeleted(*manager_, p);
  EXPECT_EQ(manager_->Get(60), nullptr);
  EXPECT_EQ(manager_->GetOrCreate(60, "/elsewhere", "rust", 1), p);
  EXPECT_EQ(p->Path(), ServerDir("s60"));  // a deleted record is not touched
  auto st = p->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "this server has been deleted");

  auto q = Server(61, "valheim");
  manager_->KillAll();
  st = q->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "Kestrova is shutting down");
}

// Tests leave a server behind as a run whose job could not be made would be left.
TEST_F(ProcessTest, WithoutItsJobARunSaysSoAndStillRuns) {
  Manager untied(
      {.stop_grace = 400ms, .untie_servers = platform::UntiedCommand, .store = std::make_shared<session::Store>()});
  std::string dir = ServerDir("s70");
  WriteStartScript(dir, "");
  auto p = untied.GetOrCreate(70, dir, "valheim", 25565);
  auto st = p->Start();
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE(p->IsRunning());
  EXPECT_TRUE(ConsoleHas(*p,
                         "[kestrova] note: job object unavailable (left untied for the "
                         "tests) — orphan cleanup degraded."));
  ASSERT_TRUE(WaitForLine(*p, "fake game server ready"));
  ASSERT_TRUE(p->Kill());
  EXPECT_TRUE(WaitUntil([&] { return !p->IsRunning(); }));
}

// A run that running.json cannot record is said in its console: a later start of Kestrova would
// not find it.
TEST_F(ProcessTest, ARunThatCannotBeRecordedSaysSo) {
  // A folder where the file belongs: nothing can replace it.
  ASSERT_TRUE(platform::MkdirAll(config_.ConfigDir() + "/running.json/in-the-way"));
  std::string dir = ServerDir("s71");
  WriteStartScript(dir, "");
  auto p = manager_->GetOrCreate(71, dir, "valheim", 25565);
  auto st = p->Start();
  ASSERT_TRUE(st) << st.error().What();
  const std::string note = "[kestrova] note: running.json not written (";
  ASSERT_TRUE(WaitUntil([&] { return !LineStartingWith(*p, note).empty(); }));
  EXPECT_TRUE(LineStartingWith(*p, note).ends_with(
      ") — Kestrova started again will not find this server running."))
      << LineStartingWith(*p, note);
  ASSERT_TRUE(p->Kill());
  EXPECT_TRUE(WaitUntil([&] { return !p->IsRunning(); }));
}

}  // namespace
}  // namespace kv::local
