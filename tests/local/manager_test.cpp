#include "local/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "local/games.h"
#include "local/helpers.h"
#include "local/pidstore.h"
#include "platform/process.h"
#include "platform/script.h"
#include "platform/spawn.h"
#include "support/build_paths.h"
#include "support/temp_config.h"

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using testing::ConsoleHas;
using testing::PowerReport;
using testing::ReportRecorder;
using testing::WaitForLine;
using testing::WaitUntil;
using testing::WriteStartScript;

class ManagerTest : public testing::RuntimeTest {
 protected:
  void SetUp() override { recorder_.Attach(*manager_); }

  // A start script running in `dir` as this program would have left it, with its entry. With
  // `exec` the script replaces itself with the server program, as the installers' scripts do.
  std::pair<std::unique_ptr<platform::ChildProcess>, RunningEntry> launchLeftover(
      int id, bool exec = false) {
    std::string dir = ServerDir("left" + std::to_string(id));
    std::string script = WriteStartScript(dir);
    platform::Command run = *platform::ScriptCommand(script, dir);
    if (exec) {
#ifdef _WIN32
      // cmd.exe has no exec: the server program is started in its place.
      run = {.program = kv::testing::FakeGameServerPath(), .dir = dir};
#else
      WriteAll(script,
               std::string("#!/bin/bash\nexec '") + kv::testing::FakeGameServerPath() + "'\n");
#endif
    }
    auto child = platform::Spawn(run, {.in = true});
    EXPECT_TRUE(child.has_value());
    int pid = (*child)->Pid();
    std::string image = exec ? fs::path(kv::testing::FakeGameServerPath()).filename().string()
                             : platform::ScriptProcessName();
    EXPECT_TRUE(WaitUntil([&] { return platform::ProcessImagePath(pid).ends_with(image); }));
    RunningEntry e{.server_id = id,
                   .pid = pid,
                   .proc_name = platform::ScriptProcessName(),
                   .start_token = platform::PIDIdentityToken(pid),
                   .script = script,
                   .game_slug = "valheim",
                   .port = 2456,
                   .started_at = std::chrono::system_clock::now() - 90s};
    return {std::move(*child), e};
  }

  ReportRecorder recorder_;
  std::unique_ptr<Manager> manager_ = std::make_unique<Manager>(
      Manager::Options{.stop_grace = 300ms, .store = std::make_shared<session::Store>()});
};

TEST_F(ManagerTest, GetOrCreateKeepsOneRecordPerServer) {
  auto a = manager_->GetOrCreate(5, "/a", "minecraft", 1);
  auto b = manager_->GetOrCreate(5, "", "rust", 2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->Path(), "");
  EXPECT_EQ(a->GameSlug(), "rust");
  EXPECT_EQ(a->Port(), 2);
  EXPECT_EQ(manager_->Get(5), a);
  EXPECT_EQ(manager_->Get(6), nullptr);
  EXPECT_EQ(manager_->Count(), 1);
}

// A server's slug enters its record spelt as the game catalogue spells it, so that every rule of
// the game applies to it, however a caller (an older record, a recovered run) spelt it.
TEST_F(ManagerTest, TheSlugIsTheCataloguesSpelling) {
  const struct {
    std::string given, want;
  } cases[] = {{" RUST ", "rust"}, {"GMod", "gmod"}, {"minecraft_bedrock", "minecraft_bedrock"}};
  std::int64_t id = 40;
  for (const auto& c : cases) {
    auto p = manager_->GetOrCreate(++id, "/a", c.given, 1);
    EXPECT_EQ(p->GameSlug(), c.want) << c.given;
    EXPECT_EQ(manager_->GetOrCreate(id, "/a", "CS16", 1)->GameSlug(), "cs16") << c.given;
  }
  // The rules found by the slug are that game's: Garry's Mod follows its console log.
  auto gmod = manager_->GetOrCreate(50, "/a", " GMod", 1);
  EXPECT_TRUE(gameRules(gmod->GameSlug()).follows_console_log);
}

TEST_F(ManagerTest, SessionServerIDsListsRunningServersAscending) {
  for (int id : {9, -1, 0, 3, 4}) {
    std::string dir = ServerDir("s" + std::to_string(id));
    WriteStartScript(dir);
    auto p = manager_->GetOrCreate(id, dir, "valheim", 0);
    if (id != 4) {
      ASSERT_TRUE(p->Start());
    }
  }
  EXPECT_EQ(manager_->SessionServerIDs(), (std::vector<std::int64_t>{3, 9}));
}

TEST_F(ManagerTest, KillAllReturnsAtOnceWhenNothingRuns) {
  Manager m(
      {.store = std::make_shared<session::Store>()});  // Minecraft's real grace period: waiting for
                                                       // it would take two minutes
  m.GetOrCreate(1, ServerDir(), "minecraft", 0);
  auto started = std::chrono::steady_clock::now();
  m.KillAll();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(testing::RuntimeAccess::Closing(m));
}

TEST_F(ManagerTest, KillAllStopsEverythingAndKillsWhatIgnoresTheStop) {
  std::vector<std::shared_ptr<Process>> ps;
  for (auto [id, args] : std::vector<std::pair<int, std::string>>{
           {1, ""}, {2, "--ignore-stop"}, {3, "--ignore-stop"}}) {
    std::string dir = ServerDir("k" + std::to_string(id));
    WriteStartScript(dir, args);
    ps.push_back(manager_->GetOrCreate(id, dir, id == 3 ? "valheim" : "cs2", 0));
    ASSERT_TRUE(ps.back()->Start());
    ASSERT_TRUE(WaitForLine(*ps.back(), "fake game server ready"));
  }
  manager_->KillAll();
  for (auto& p : ps) EXPECT_TRUE(WaitUntil([&] { return !p->IsRunning(); }, 2s));
  EXPECT_TRUE(ConsoleHas(*ps[0], "stopping"));    // obeyed "quit"
  EXPECT_TRUE(ConsoleHas(*ps[1], "echo: quit"));  // ignored it and was killed
  EXPECT_TRUE(recorder_.WaitFor({2, "offline", ""}));
  EXPECT_TRUE(WaitUntil([this] { return running_.Load().empty(); }));
}

TEST_F(ManagerTest, ClientModeRecordsRefuseToActAndKeepTheDaemonsServers) {
  int closed = 0;
  manager_->SetTunnelHooks({.close = [&] { ++closed; }});
  manager_->SetExternallyOwned(true);
  std::string dir = ServerDir();
  WriteStartScript(dir);
  auto p = manager_->GetOrCreate(12, dir, "valheim", 0);
  // The daemon runs the server; only the client's server control may hand it an action.
  const std::string refused = "the background service runs this server";
  for (const auto& st :
       {p->Start(), p->Stop(), p->Restart(), p->SendCommand("say hi"), p->Kill()}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), refused);
  }
  EXPECT_FALSE(p->IsRunning());
  EXPECT_TRUE(p->Tail(0).empty());

  manager_->KillAll();
  EXPECT_FALSE(testing::RuntimeAccess::Closing(*manager_));
  EXPECT_EQ(closed, 0);
}

TEST_F(ManagerTest, TheTunnelHooksAnswerForTheTunnels) {
  std::vector<std::string> asked;
  EXPECT_EQ(manager_->TunnelAddress(7), "");
  manager_->ReleaseTunnel(7);  // no hooks: nothing to ask
  manager_->SetTunnelHooks(
      {.address = [&](std::int64_t id) { return "play.example.com:" + std::to_string(id); },
       .release = [&](std::int64_t id) { asked.push_back("release " + std::to_string(id)); },
       .close = [&] { asked.push_back("close"); }});
  EXPECT_EQ(manager_->TunnelAddress(7), "play.example.com:7");
  manager_->ReleaseTunnel(7);
  manager_->KillAll();
  manager_->KillAll();
  EXPECT_EQ(asked, (std::vector<std::string>{"release 7", "close", "close"}));
}

TEST_F(ManagerTest, ReconcileAdoptsOnlyLiveEntriesWhoseIdentityMatches) {
  auto [alive, entry] = launchLeftover(1);
  auto [other, other_entry] = launchLeftover(99);
  auto [execd, exec_entry] = launchLeftover(6, true);  // its name is no longer the script's

  auto ended = platform::Spawn(
      {.program = kv::testing::FakeGameServerPath(), .args = {"--exit-on-start", "0"}}, {});
  ASSERT_TRUE(ended.has_value());
  int dead_pid = (*ended)->Pid();
  (*ended)->WaitExit();
  (*ended)->Release();

  RunningEntry dead = entry;
  dead.server_id = 2;
  dead.pid = dead_pid;
  RunningEntry reused = other_entry;  // a live process that is not the recorded one
  reused.server_id = 3;
  reused.start_token = "12345";
  // Without a token only the name can tell, and what cannot be proven cannot be stopped later.
  RunningEntry renamed = other_entry;
  renamed.server_id = 4;
  renamed.proc_name = "java";
  renamed.start_token = "";
  RunningEntry tokenless = other_entry;
  tokenless.server_id = 5;
  tokenless.start_token = "";
  ASSERT_TRUE(running_.Save({dead, entry, reused, renamed, tokenless, exec_entry}));
  std::string log_dir = fs::path(entry.script).parent_path().string() + "/logs";
  fs::create_directories(log_dir);
  WriteAll(log_dir + "/latest-cli-console.log", "earlier line\r\n\n  \nlast line\n");

  EXPECT_EQ(manager_->Reconcile(), (std::vector<std::int64_t>{1, 6}));
  EXPECT_EQ(running_.Load(), (std::vector<RunningEntry>{entry, exec_entry}));
  EXPECT_EQ(manager_->Get(2), nullptr);
  EXPECT_EQ(manager_->Get(5), nullptr);

  auto q = manager_->Get(6);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->IsRunning());
  ASSERT_TRUE(q->Stop());
  EXPECT_TRUE(WaitUntil([&] { return !platform::PIDAlive(exec_entry.pid); }));
  ASSERT_TRUE(WaitForLine(*q, "[kestrova] Server stopped.", 10s));

  auto p = manager_->Get(1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Tail(0),
            (std::vector<std::string>{"earlier line", "last line",
                                      "[kestrova] recovered from previous session (pid " +
                                          std::to_string(entry.pid) + ")"}));
  EXPECT_TRUE(p->IsRunning());
  EXPECT_GE(p->UptimeSeconds(), 90);
  EXPECT_EQ(p->Path(), fs::path(entry.script).parent_path().string());

  // Lines another writer appends show up; an unfinished one waits for its end.
  {
    std::ofstream f(log_dir + "/latest-cli-console.log", std::ios::app);
    f << "appended\nhalf";
  }
  ASSERT_TRUE(WaitForLine(*p, "appended", 5s));
  EXPECT_FALSE(ConsoleHas(*p, "half"));

  auto st = p->SendCommand("list");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "commands unavailable for recovered server");

  ASSERT_TRUE(p->Stop());
  ASSERT_TRUE(WaitForLine(*p, "[kestrova] Server stopped.", 10s));
  EXPECT_FALSE(p->IsRunning());
  EXPECT_TRUE(recorder_.WaitFor({1, "offline", ""}));
  EXPECT_TRUE(WaitUntil([this] { return running_.Load().empty(); }));
}

TEST_F(ManagerTest, AnAdoptedServerThatEndsByItselfIsACrash) {
  auto [child, entry] = launchLeftover(7);
  ASSERT_TRUE(running_.Save({entry}));
  ASSERT_EQ(manager_->Reconcile(), std::vector<std::int64_t>{7});
  child->KillTree();
  EXPECT_TRUE(recorder_.WaitFor({7, "offline", "crash"}, 10s));
  EXPECT_FALSE(manager_->Get(7)->IsRunning());
}

TEST_F(ManagerTest, ReconcileLeavesKnownServersAlone) {
  auto [child, entry] = launchLeftover(8);
  ASSERT_TRUE(running_.Save({entry}));
  std::string before = ReadAll(*runningPath());
  auto existing = manager_->GetOrCreate(8, "/known", "valheim", 0);
  EXPECT_TRUE(manager_->Reconcile().empty());
  EXPECT_EQ(manager_->Get(8), existing);
  EXPECT_FALSE(existing->IsRunning());
  EXPECT_EQ(ReadAll(*runningPath()), before);
}

// Tokens name the boot their process started in. An entry written in an earlier boot never
// matches, although a process of this boot has its id and start time; an entry an earlier
// version wrote without the boot is adopted when it was written in this boot, and running.json
// then holds its token in today's form.
TEST_F(ManagerTest, ReconcileTellsTheBootOfAnEntry) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows token is the creation time in wall-clock time, no two alike in any "
                  "boot: it names no boot";
#endif
  auto [current, current_entry] = launchLeftover(1);
  auto [older, older_entry] = launchLeftover(2);
  auto [rebooted, rebooted_entry] = launchLeftover(3);
  auto [elsewhere, elsewhere_entry] = launchLeftover(4);
  ASSERT_NE(current_entry.start_token.find('@'), std::string::npos) << "the token names no boot";
  auto uptime = std::stod(ReadAll("/proc/uptime"));
  const auto boot = std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::duration<double>(uptime));
  auto startedOf = [](const RunningEntry& e) {
    return e.start_token.substr(0, e.start_token.find('@'));
  };
  older_entry.start_token = startedOf(older_entry);  // an earlier version's form, this boot
  rebooted_entry.start_token = startedOf(rebooted_entry);
  rebooted_entry.started_at = boot - 1h;  // written before this boot
  elsewhere_entry.start_token =
      startedOf(elsewhere_entry) + "@00000000-0000-4000-8000-000000000000";
  ASSERT_TRUE(running_.Save({current_entry, older_entry, rebooted_entry, elsewhere_entry}));

  EXPECT_EQ(manager_->Reconcile(), (std::vector<std::int64_t>{1, 2}));
  RunningEntry renewed = older_entry;
  renewed.start_token = platform::PIDIdentityToken(older_entry.pid);
  EXPECT_EQ(running_.Load(), (std::vector<RunningEntry>{current_entry, renewed}));
  EXPECT_TRUE(manager_->Get(2)->IsRunning());
  EXPECT_EQ(manager_->Get(3), nullptr);
  EXPECT_EQ(manager_->Get(4), nullptr);
}

TEST_F(ManagerTest, ReconcileWithoutARecordAdoptsNothing) {
  EXPECT_TRUE(manager_->Reconcile().empty());
  WriteAll(config_.ConfigDir() + "/running.json", "{not json");
  EXPECT_TRUE(manager_->Reconcile().empty());
}

TEST(RunningRecord, TimeTextIsRFC3339WithNanoseconds) {
  {
    kv::testing::ScopedEnv tz("TZ", "UTC");
    ::tzset();
    auto t = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h + 34min + 56s + 120ms;
    auto tp = std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
    EXPECT_EQ(FormatRFC3339Nano(tp), "2024-05-01T12:34:56.12Z");
    tz.Set("TZ", "EST5");
    ::tzset();
    EXPECT_EQ(FormatRFC3339Nano(tp), "2024-05-01T07:34:56.12-05:00");
    EXPECT_EQ(ParseRFC3339("2024-05-01T07:34:56.12-05:00"), tp);
    EXPECT_EQ(ParseRFC3339("2024-05-01T12:34:56.120000000Z"), tp);
    EXPECT_FALSE(ParseRFC3339("2024-05-01 12:34:56Z").has_value());
  }
  ::tzset();
}

class RunningRecordTest : public kv::testing::ConfigTest {
 protected:
  RunningRecords running_;
};

TEST_F(RunningRecordTest, EntriesAreWrittenAsIndentedJSONWithEmptyFieldsLeftOut) {
  auto t = std::chrono::system_clock::now();
  ASSERT_TRUE(running_.Record(
      {.server_id = 1, .pid = 10, .proc_name = "bash", .script = "/s/start.sh", .started_at = t}));
  ASSERT_TRUE(running_.Record({.server_id = 2,
                   .pid = 20,
                   .proc_name = "bash",
                   .start_token = "77",
                   .script = "/t/start.sh",
                   .game_slug = "rust",
                   .port = 28015,
                   .started_at = t}));
  ASSERT_TRUE(running_.Record(
      {.server_id = 1, .pid = 11, .proc_name = "bash", .script = "/s/start.sh", .started_at = t}));
  std::string text = ReadAll(config_.ConfigDir() + "/running.json");
  std::string when = FormatRFC3339Nano(t);
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"server_id\": 2,\n"
            "    \"pid\": 20,\n"
            "    \"proc_name\": \"bash\",\n"
            "    \"start_token\": \"77\",\n"
            "    \"script\": \"/t/start.sh\",\n"
            "    \"game_slug\": \"rust\",\n"
            "    \"port\": 28015,\n"
            "    \"started_at\": \"" +
                when +
                "\"\n"
                "  },\n"
                "  {\n"
                "    \"server_id\": 1,\n"
                "    \"pid\": 11,\n"
                "    \"proc_name\": \"bash\",\n"
                "    \"script\": \"/s/start.sh\",\n"
                "    \"started_at\": \"" +
                when +
                "\"\n"
                "  }\n"
                "]");
  auto list = running_.Load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].started_at, t);
  ASSERT_TRUE(running_.Remove(2));
  ASSERT_TRUE(running_.Remove(1));
  EXPECT_EQ(ReadAll(config_.ConfigDir() + "/running.json"), "[]");
}

}  // namespace
}  // namespace kv::local
