#include "automation/runner.h"

#include <sys/stat.h>

#include <cstdlib>
#include <iostream>

#include "automation/runner_fixture.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/spawn.h"

namespace kv::automation::testing {
namespace {

// When started with KV_TEST_HOLD_SCHEDULE_LOCK=<folder>, this program is the other process:
// it takes the server's schedule lock, says so and keeps it until its input ends.
const bool kLockHolderRan = [] {
  const char* folder = std::getenv("KV_TEST_HOLD_SCHEDULE_LOCK");
  if (folder == nullptr) return false;
  auto lock = ScheduleFileLock::TryLock(folder);
  std::cout << (lock ? "held" : "refused") << std::endl;
  std::string line;
  std::getline(std::cin, line);
  std::_Exit(0);
}();

TEST_F(RunnerTest, CommandRunsOnceAndIsWrittenBack) {
  auto p = Session(21);
  ASSERT_TRUE(p->Start());
  std::int64_t id = AddSchedule({{"name", "Greet"}, {"command_text", "say hello"}});

  TickAndSettle();
  ASSERT_TRUE(WaitUntil([&] { return Console(21).find("echo: say hello") != std::string::npos; }));
  EXPECT_NE(Console(21).find("[kestrova] Schedule \"Greet\": Executed"), std::string::npos);
  auto stored = Stored(id);
  EXPECT_EQ(stored["last_run"], FormatScheduleInstant(Now()));
  EXPECT_EQ(stored["next_run"], FormatScheduleInstant(Now() + 2min));
  EXPECT_EQ(stored["enabled"], 1);

  // The same time again: the occurrence is handled, and the account now says so too.
  TickAndSettle();
  Advance(1min);
  TickAndSettle();
  EXPECT_EQ(WriteBacks(), 1);
  // The interval counts from the run just made.
  Advance(1min);
  TickAndSettle();
  EXPECT_EQ(WriteBacks(), 2);
  EXPECT_TRUE(WaitUntil([&] { return Occurrences(Console(21), "echo: say hello") == 2; }));
}

TEST_F(RunnerTest, OneOffRunsOnceAndIsDisabled) {
  std::int64_t id = AddSchedule({{"action", "start"},
                                 {"schedule_type", "once"},
                                 {"run_at", FormatScheduleTime(Now() - 5min)}});
  TickAndSettle();
  EXPECT_TRUE(Session(21)->IsRunning());
  auto stored = Stored(id);
  EXPECT_EQ(stored["enabled"], 0);
  EXPECT_TRUE(stored["next_run"].is_null());
  EXPECT_EQ(stored["last_run"], FormatScheduleInstant(Now()));
}

TEST_F(RunnerTest, MissedWindow) {
  // Seen more than six hours late: written back without acting, unless it waits for an empty
  // server, which never misses.
  Session(21);
  std::int64_t missed = AddSchedule({{"action", "start"},
                                     {"schedule_type", "once"},
                                     {"created_at", FormatScheduleTime(Now() - 10h)},
                                     {"run_at", FormatScheduleTime(Now() - 6h - 1s)}});
  TickAndSettle();
  EXPECT_FALSE(Session(21)->IsRunning());
  EXPECT_EQ(Stored(missed)["enabled"], 0);
  EXPECT_NE(Console(21).find("Missed while the scheduler was offline"), std::string::npos);

  AddSchedule({{"action", "start"},
               {"command_text", "@kv-policy:wait_for_empty"},
               {"schedule_type", "once"},
               {"created_at", FormatScheduleTime(Now() - 10h)},
               {"run_at", FormatScheduleTime(Now() - 8h)}});
  TickAndSettle();
  EXPECT_TRUE(Session(21)->IsRunning());
}

TEST_F(RunnerTest, PlayerPolicies) {
  auto p = Session(21);
  ASSERT_TRUE(p->Start());
  SetPlayers(3);
  base::Json once = {{"schedule_type", "once"}, {"run_at", FormatScheduleTime(Now() - 1min)}};
  base::Json skip_fields = {
      {"name", "Skip"}, {"action", "restart"}, {"command_text", "@kv-policy:skip_if_players"}};
  skip_fields.update(once);
  base::Json wait_fields = {{"name", "Wait"},
                            {"server_id", 22},
                            {"action", "command"},
                            {"command_text", "@kv-policy:wait_for_empty\nsay bye"}};
  wait_fields.update(once);
  std::int64_t skip = AddSchedule(skip_fields);
  std::int64_t wait = AddSchedule(wait_fields);
  AddServer(22, "minecraft");
  ASSERT_TRUE(Session(22)->Start());

  TickAndSettle();
  EXPECT_NE(Console(21).find("Schedule \"Skip\": Skipped because 3 player(s) are online"),
            std::string::npos);
  EXPECT_FALSE(Stored(skip)["last_run"].is_null());
  EXPECT_NE(Console(22).find("Schedule \"Wait\": Postponed while 3 player(s) are online"),
            std::string::npos);
  EXPECT_FALSE(Stored(wait).contains("last_run"));

  // No new attempt before the retry delay, then it runs once the server is empty.
  int queries = player_queries_;
  Advance(4min);
  TickAndSettle();
  EXPECT_EQ(player_queries_, queries);
  SetPlayers(0);
  Advance(1min);
  TickAndSettle();
  ASSERT_TRUE(WaitUntil([&] { return Console(22).find("echo: say bye") != std::string::npos; }));
  EXPECT_TRUE(Stored(wait).contains("last_run"));

  // A count that cannot be had: skipped, or waited for.
  SetPlayers(std::nullopt);
  AddServer(23, "minecraft");
  ASSERT_TRUE(Session(23)->Start());
  EXPECT_EQ(Runner()
                .RunNow(Context::Background(),
                        [&] {
                          api::Schedule s;
                          s.server_id = 23;
                          s.action = "restart";
                          s.command_text = "@kv-policy:wait_for_empty";
                          return s;
                        }())
                .text,
            "Waiting until the online player count can be verified");
}

TEST_F(RunnerTest, GameWithoutPlayerQueryCannotBeCounted) {
  AddServer(24, "terraria");
  ASSERT_TRUE(Session(24)->Start());
  api::Schedule s;
  s.server_id = 24;
  s.action = "stop";
  s.command_text = "@kv-policy:skip_if_players";
  auto r = Runner().RunNow(Context::Background(), s);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.text, "Skipped: the online player count cannot be verified for this game");
  EXPECT_EQ(player_queries_, 0);
  EXPECT_TRUE(Session(24)->IsRunning());
  // A stopped server counts no one.
  s.action = "start";
  ASSERT_TRUE(Session(24)->Stop());
  ASSERT_TRUE(WaitUntil([&] { return !Session(24)->IsRunning(); }));
  EXPECT_EQ(Runner().RunNow(Context::Background(), s).text, "Executed");
}

TEST_F(RunnerTest, RunResultsOfTheActions) {
  struct Case {
    const char* action;
    const char* command;
    bool running;
    const char* text;
    bool done;
  };
  const Case cases[] = {
      {"start", "", true, "Skipped because the server is already running", true},
      {"STOP ", "", false, "Skipped because the server is already stopped", true},
      {"command", "say hi", false, "Skipped because the server is stopped", true},
      {"command", "   ", true, "Skipped because no command was configured", true},
      {"command", "@kv-policy:wait_for_empty", true, "Skipped because no command was configured",
       true},
      {"backup", "", true, "Skipped because the action is not supported", true},
      {"stop", "", true, "Executed", true},
  };
  auto p = Session(21);
  for (const auto& c : cases) {
    if (c.running && !p->IsRunning()) {
      ASSERT_TRUE(p->Start());
    }
    if (!c.running && p->IsRunning()) {
      ASSERT_TRUE(p->Stop());
      ASSERT_TRUE(WaitUntil([&] { return !p->IsRunning(); }));
    }
    api::Schedule s;
    s.server_id = 21;
    s.action = c.action;
    s.command_text = c.command;
    auto r = Runner().RunNow(Context::Background(), s);
    EXPECT_EQ(r.text, c.text) << c.action << " " << c.command;
    EXPECT_EQ(r.done, c.done) << c.action;
  }
  // A server that is not here.
  api::Schedule gone;
  gone.server_id = 77;
  gone.action = "start";
  auto r = Runner().RunNow(Context::Background(), gone);
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.text, "Server files are not available on this device");
}

TEST_F(RunnerTest, OneActionPerServerWithinTheProcess) {
  ASSERT_TRUE(Session(21)->Start());
  std::mutex held;
  held.lock();
  std::atomic<bool> in_query{false};
  on_player_query_ = [&] {
    in_query = true;
    std::lock_guard wait(held);
  };
  AddSchedule({{"command_text", "@kv-policy:skip_if_players\nsay one"}});
  Runner().Tick(Context::Background(), Now());
  ASSERT_TRUE(WaitUntil([&] { return in_query.load(); }));

  api::Schedule other;
  other.server_id = 21;
  other.action = "command";
  other.command_text = "say two";
  auto r = Runner().RunNow(Context::Background(), other);
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.text, "Another scheduled action is already running for this server");
  held.unlock();
  ASSERT_TRUE(WaitUntil([&] { return Runner().RunsInProgress() == 0; }));
  EXPECT_EQ(Runner().RunNow(Context::Background(), other).text, "Executed");
}

TEST_F(RunnerTest, TheLoserOfTheServersGateRunsAtTheNextTickAfterIt) {
  ASSERT_TRUE(Session(21)->Start());
  std::mutex held;
  held.lock();
  std::atomic<int> queries{0};
  on_player_query_ = [&] {
    // The first run to reach its player count holds the gate until the test lets it go.
    if (queries++ == 0) std::lock_guard wait(held);
  };
  AddSchedule({{"command_text", "@kv-policy:skip_if_players\nsay one"}});
  AddSchedule({{"command_text", "@kv-policy:skip_if_players\nsay two"}});
  Runner().Tick(Context::Background(), Now());
  ASSERT_TRUE(WaitUntil([&] { return queries.load() >= 1; }));
  // A schedule of the same server due while the gate is held waits too.
  AddSchedule({{"command_text", "say three"}});
  Runner().Tick(Context::Background(), Now());
  held.unlock();
  ASSERT_TRUE(WaitUntil([&] { return Runner().RunsInProgress() == 0; }));
  Advance(30s);
  TickAndSettle();
  Advance(30s);
  TickAndSettle();
  // The server echoes each command in its own time, after the run has ended.
  for (const char* line : {"echo: say one", "echo: say two", "echo: say three"}) {
    EXPECT_TRUE(WaitUntil([&] { return Console(21).find(line) != std::string::npos; }))
        << line << "\n" << Console(21);
  }
  EXPECT_EQ(Console(21).find("Another scheduled action"), std::string::npos) << Console(21);
}

TEST_F(RunnerTest, LockFileExcludesAnotherProcess) {
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self) << self.error().What();
  auto env = platform::CurrentEnvironment();
  env.push_back("KV_TEST_HOLD_SCHEDULE_LOCK=" + Folder(21));
  auto child = platform::Spawn({.program = *self, .args = {}, .dir = "", .env = env},
                               {.in = true, .out = true});
  ASSERT_TRUE(child) << child.error().What();
  auto in = (*child)->TakeStdin();
  auto out = (*child)->TakeStdout();
  char buf[16] = {};
  auto n = out->Read(buf, sizeof buf - 1);
  ASSERT_TRUE(n && *n > 0);
  std::string said(buf, *n);
  std::erase(said, '\r');  // Windows' text mode ends the line with CR LF
  ASSERT_EQ(said, "held\n");

  api::Schedule s;
  s.server_id = 21;
  s.action = "start";
  auto r = Runner().RunNow(Context::Background(), s);
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.text, "Another scheduler is already operating this server");
  EXPECT_FALSE(Session(21)->IsRunning());

  in->Close();
  (*child)->WaitExit();
  (*child)->Release();
  EXPECT_EQ(Runner().RunNow(Context::Background(), s).text, "Executed");

#ifndef _WIN32  // Windows files have an access list, not these bits
  struct stat st {};
  ASSERT_EQ(::stat((Folder(21) + "/.kestrova-schedule.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
#endif
  // A missing folder is never made for the lock.
  EXPECT_FALSE(ScheduleFileLock::TryLock(Folder(21) + "/nope"));
  EXPECT_FALSE(std::filesystem::exists(Folder(21) + "/nope"));
}

TEST_F(RunnerTest, ALinkPlantedAsTheLockFileIsNotFollowed) {
  if (!kv::testing::CanMakeSymlinks()) GTEST_SKIP() << "this system plants no symbolic links";
  const std::string outside = Folder(21) + "-outside";
  std::filesystem::create_directories(outside);
  const std::string lock = Folder(21) + "/.kestrova-schedule.lock";
  std::filesystem::remove(lock);
  std::filesystem::create_symlink(outside + "/made-by-the-runner", lock);
  api::Schedule s;
  s.server_id = 21;
  s.action = "stop";
  auto r = Runner().RunNow(Context::Background(), s);
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.text, "Another scheduler is already operating this server");
  EXPECT_FALSE(std::filesystem::exists(outside + "/made-by-the-runner"));
  // A link to an existing file outside is not locked (nor its content touched) either.
  kv::testing::WriteAll(outside + "/made-by-the-runner", "theirs");
  EXPECT_FALSE(ScheduleFileLock::TryLock(Folder(21)));
  EXPECT_EQ(kv::testing::ReadAll(outside + "/made-by-the-runner"), "theirs");
  std::filesystem::remove(lock);
#ifndef _WIN32  // a POSIX named pipe
  ASSERT_TRUE(::mkfifo(lock.c_str(), 0600) == 0);
  EXPECT_FALSE(ScheduleFileLock::TryLock(Folder(21)));
  std::filesystem::remove(lock);
#endif
  EXPECT_TRUE(ScheduleFileLock::TryLock(Folder(21)));
}

TEST_F(RunnerTest, CrashInOneRunIsCaughtAndRetriedLater) {
  ASSERT_TRUE(Session(21)->Start());
  std::atomic<bool> crash{true};
  on_player_query_ = [&] {
    if (crash) throw std::runtime_error("boom");
  };
  std::int64_t id = AddSchedule({{"command_text", "@kv-policy:skip_if_players\nsay again"}});
  TickAndSettle();
  EXPECT_FALSE(Stored(id).contains("last_run"));
  crash = false;
  Advance(1min);
  TickAndSettle();
  EXPECT_EQ(WriteBacks(), 0);
  Advance(4min);
  TickAndSettle();
  ASSERT_TRUE(WaitUntil([&] { return Console(21).find("echo: say again") != std::string::npos; }));
  EXPECT_TRUE(Stored(id).contains("last_run"));
}

TEST_F(RunnerTest, FailedWriteBackNeverRepeatsTheAction) {
  ASSERT_TRUE(Session(21)->Start());
  api_.FailNext("PUT /api/v1/schedules", 1, 500, R"({"error":"down"})");
  std::int64_t id = AddSchedule({{"name", "Once"},
                                 {"command_text", "say once"},
                                 {"schedule_type", "once"},
                                 {"run_at", FormatScheduleTime(Now() - 1min)}});
  TickAndSettle();
  ASSERT_TRUE(WaitUntil([&] { return Console(21).find("echo: say once") != std::string::npos; }));
  EXPECT_NE(Console(21).find("Schedule \"Once\": Failed to record execution: "), std::string::npos);
  // Retried after the delay with the same occurrence: not acted on again.
  Advance(5min + 1s);
  TickAndSettle();
  EXPECT_EQ(Occurrences(Console(21), "echo: say once"), 1);
  EXPECT_FALSE(Stored(id).contains("last_run"));
}

TEST_F(RunnerTest, FailuresOfServersWithoutASessionGoToTheLog) {
  AddServer(25, "terraria");
  AddSchedule({{"name", "Far"}, {"server_id", 25}, {"action", "restart"}});
  api_.FailNext("PUT /api/v1/schedules", 1, 500, R"({"error":"down"})");
  auto env = Env();
  env.ensure_session = [](std::int64_t) { return std::shared_ptr<local::Process>(); };
  runner_ = std::make_unique<ScheduleRunner>(env);
  TickAndSettle();
  EXPECT_EQ(log_, "kestrova: schedule \"Far\": Could not open a local server session\n");
}

TEST_F(RunnerTest, StartTicksAtOnceAndStopForgetsClaims) {
  AddSchedule({{"action", "start"}});
  Runner().Start();
  Runner().Start();
  // The run starts a real server first, which on a busy machine took over 10 s.
  ASSERT_TRUE(WaitUntil([&] { return WriteBacks() == 1; }, 60s));
  EXPECT_TRUE(Runner().Running());
  Runner().Stop();
  EXPECT_FALSE(Runner().Running());
  EXPECT_EQ(api_.Count("GET /api/v1/schedules"), 1);
  Runner().Start();
  ASSERT_TRUE(WaitUntil([&] { return api_.Count("GET /api/v1/schedules") == 2; }));
  Runner().Stop();
}

}  // namespace
}  // namespace kv::automation::testing
