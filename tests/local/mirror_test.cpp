// Client mode: a daemon's servers as this process sees them through running.json and the
// console logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "local/helpers.h"
#include "local/manager.h"
#include "local/pidstore.h"
#include "platform/process.h"
#include "platform/script.h"
#include "platform/spawn.h"

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::WriteAll;
using testing::ConsoleHas;
using testing::WaitUntil;

class MirrorTest : public testing::RuntimeTest {
 protected:
  void SetUp() override { manager_.SetExternallyOwned(true); }

  // A process running as the daemon's server would, with its running.json entry.
  RunningEntry daemonRun(int id, const std::string& dir) {
    std::string script = testing::WriteStartScript(dir);
    auto child = platform::Spawn(*platform::ScriptCommand(script, dir), {.in = true});
    EXPECT_TRUE(child.has_value());
    int pid = (*child)->Pid();
    EXPECT_TRUE(WaitUntil([&] { return platform::ProcessImagePath(pid).ends_with(platform::ScriptProcessName()); }));
    children_.push_back(std::move(*child));
    return {.server_id = id,
            .pid = pid,
            .proc_name = platform::ScriptProcessName(),
            .start_token = platform::PIDIdentityToken(pid),
            .script = script,
            .game_slug = "valheim",
            .port = 2456,
            .started_at = std::chrono::system_clock::now() - 30s};
  }
  void record(const std::vector<RunningEntry>& entries) { ASSERT_TRUE(running_.Save(entries)); }
  void appendLog(const std::string& dir, const std::string& text) {
    fs::create_directories(dir + "/logs");
    std::ofstream(dir + "/logs/latest-cli-console.log", std::ios::app) << text;
  }

  std::vector<std::unique_ptr<platform::ChildProcess>> children_;
  Manager manager_{Manager::Options{.store = std::make_shared<session::Store>()}};
};

TEST_F(MirrorTest, RunningServersAndTheirConsolesComeFromTheDaemonsFiles) {
  std::string dir = ServerDir("a");
  auto entry = daemonRun(12, dir);
  std::string history;
  for (int i = 0; i < 250; ++i) history += "line " + std::to_string(i) + "\n\n";
  appendLog(dir, history);
  std::string idle_dir = ServerDir("idle");
  appendLog(idle_dir, "from the last run\n");
  auto idle = manager_.GetOrCreate(5, idle_dir, "valheim", 0);
  record({entry});

  manager_.SyncExternal();
  auto p = manager_.Get(12);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Path(), dir);
  EXPECT_EQ(p->GameSlug(), "valheim");
  EXPECT_TRUE(p->IsRunning());
  EXPECT_GE(p->UptimeSeconds(), 30);
  auto lines = p->Tail(0);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 50");
  EXPECT_FALSE(idle->IsRunning());
  EXPECT_EQ(idle->Tail(0), std::vector<std::string>{"from the last run"});

  // New lines show once; an unfinished one waits for its end.
  std::vector<std::string> seen;
  std::mutex mu;
  auto unsub = p->OnLine([&](const std::string& l) {
    std::lock_guard lk(mu);
    seen.push_back(l);
  });
  appendLog(dir, "echo: hello\nhal");
  manager_.SyncExternal();
  manager_.SyncExternal();
  appendLog(dir, "f done\r\n");
  manager_.SyncExternal();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return seen.size() == 2;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"echo: hello", "half done"}));
  }
  unsub();

  // The daemon stopped it: the entry is gone, the console stays.
  record({});
  manager_.SyncExternal();
  EXPECT_FALSE(p->IsRunning());
  EXPECT_EQ(p->UptimeSeconds(), -1);
  EXPECT_TRUE(ConsoleHas(*p, "half done"));

  // A rotated log is read again from its start.
  fs::resize_file(dir + "/logs/latest-cli-console.log", 0);
  appendLog(dir, "fresh\n");
  manager_.SyncExternal();
  EXPECT_EQ(p->Tail(1), std::vector<std::string>{"fresh"});
}

TEST_F(MirrorTest, AnEntryOfAnotherProcessIsNotMirroredAsRunning) {
  std::string dir = ServerDir("b");
  auto entry = daemonRun(3, dir);
  entry.start_token = "1";  // the id now belongs to another process
  record({entry});
  manager_.SyncExternal();
  EXPECT_EQ(manager_.Get(3), nullptr);
}

TEST_F(MirrorTest, ObserveExternalFollowsUntilItsContextEnds) {
  std::string dir = ServerDir("d");
  auto entry = daemonRun(9, dir);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread observer([&, ctx = ctx] { manager_.ObserveExternal(ctx); });
  record({entry});
  EXPECT_TRUE(WaitUntil([&] { return manager_.Get(9) && manager_.Get(9)->IsRunning(); }, 3s));
  cancel();
  observer.join();
  record({});
  std::this_thread::sleep_for(700ms);
  // No pass ran after the end: the record keeps the last state it was given.
  EXPECT_TRUE(manager_.Get(9)->IsRunning());
}

}  // namespace
}  // namespace kv::local
