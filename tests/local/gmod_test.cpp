#include "local/gmod.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "local/helpers.h"
#include "local/manager.h"
#include "platform/files.h"
#include "support/hostile_folder.h"

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

class GmodTest : public testing::RuntimeTest {
 protected:
  void SetUp() override { dir_ = ServerDir(); }
  std::string dir_;
};

TEST_F(GmodTest, ArgumentsOfSrcdsLine) {
  struct Case {
    std::string script, want;
  } cases[] = {
      {"@echo off\nsrcds.exe -console -game garrysmod -port 27020\n",
       "-console -game garrysmod -port 27020"},
      {"\"C:\\gm\\srcds.exe\" -port 1\r\n", "-port 1"},
      {"exec ./srcds_run -game garrysmod\n", "-game garrysmod"},
      {"srcds.exe -console ^\r\n -port 27020\n", "-console   -port 27020"},
      {"srcds.exe -port %PORT%\n", ""},
      {"srcds.exe -port \"1\n", ""},
      {"java -jar x.jar\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gmodArgumentsOf(c.script), c.want) << c.script;
}

TEST_F(GmodTest, Options) {
  EXPECT_EQ(sourceOption("-port 27020 +port 27030", {"-port", "+port"}),
            std::make_pair(std::string("27030"), true));
  EXPECT_EQ(sourceOption("-port +map gm_construct", {"-port"}),
            std::make_pair(std::string(), false));
  EXPECT_EQ(sourceOption("+RCON_PASSWORD \"a b\"", {"+rcon_password"}),
            std::make_pair(std::string("a b"), true));
}

TEST_F(GmodTest, ConsoleLogSwitchAddedOnce) {
  std::string script = dir_ + "/start.bat";
  WriteAll(script,
           "@echo off\r\nsrcds.exe -console -game garrysmod +maxplayers 16 -port 27020 +map "
           "gm_construct\r\n");
  ASSERT_TRUE(ensureGmodConsoleLog(script));
  std::string once =
      "@echo off\r\nsrcds.exe -console -game garrysmod +maxplayers 16 -port 27020 +map "
      "gm_construct -condebug\r\n";
  EXPECT_EQ(ReadAll(script), once);
  ASSERT_TRUE(ensureGmodConsoleLog(script));
  EXPECT_EQ(ReadAll(script), once);
  EXPECT_EQ(gmodPort(dir_, 1), 27020);

  std::string continued = "srcds.exe -console ^\r\n -port 27020\r\n";
  WriteAll(script, continued);
  ASSERT_TRUE(ensureGmodConsoleLog(script));
  EXPECT_EQ(ReadAll(script), continued);
  EXPECT_FALSE(ensureGmodConsoleLog(dir_ + "/missing.bat"));
}

TEST_F(GmodTest, PortFallbacks) {
  WriteAll(dir_ + "/start.sh", "srcds_run -port %PORT%\n");
  EXPECT_EQ(gmodPort(dir_, 27015), 27015);
  WriteAll(dir_ + "/start.sh", "srcds_run -port 99999\n");
  EXPECT_EQ(gmodPort(dir_, 27015), 27015);
}

class Collector {
 public:
  void Add(const std::string& l) {
    std::lock_guard lk(mu_);
    lines_.push_back(l);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(GmodTest, FollowerReadsNewLinesAndRestartsOnTruncation) {
  std::string log = gmodConsoleLogPath(dir_);
  fs::create_directories(fs::path(log).parent_path());
  WriteAll(log, "old line\n");
  auto [ctx, stop] = WithCancel(Context::Background());
  Collector got;
  std::int64_t offset = gmodLogOffset(dir_);
  EXPECT_EQ(offset, 9);
  std::jthread t([&, ctx = ctx] {
    tailGmodLog(
        dir_, offset, ctx, [&](const std::string& l) { got.Add(l); }, 10ms);
  });
  {
    std::FILE* f = std::fopen(log.c_str(), "ab");
    std::fputs("first\r\nsecond\n", f);
    std::fclose(f);
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return got.Lines().size() == 2; }));
  WriteAll(log, "new\n");  // shorter: read again from the start
  ASSERT_TRUE(testing::WaitUntil([&] { return got.Lines().size() == 3; }));
  {
    std::FILE* f = std::fopen(log.c_str(), "ab");
    std::fputs("tail without newline", f);
    std::fclose(f);
  }
  std::this_thread::sleep_for(50ms);
  stop();
  t.join();
  EXPECT_EQ(got.Lines(),
            (std::vector<std::string>{"first", "second", "new", "tail without newline"}));
}

// The console shows the game's own log only: a link in its place (to any file the user can read)
// shows nothing, and neither does a pipe, which must not hold the follower either.
TEST_F(GmodTest, FollowerNeverReadsThroughALinkOrAPipe) {
#ifdef _WIN32
  GTEST_SKIP() << "the planted log is a symbolic link, then a POSIX named pipe (mkfifo)";
#else
  std::string log = gmodConsoleLogPath(dir_);
  fs::create_directories(fs::path(log).parent_path());
  WriteAll(dir_ + "/../elsewhere.txt", "private line\n");
  fs::create_symlink(dir_ + "/../elsewhere.txt", log);
  EXPECT_EQ(gmodLogOffset(dir_), 0);
  for (bool pipe : {false, true}) {
    if (pipe) {
      fs::remove(log);
      ASSERT_TRUE(kv::testing::MakeFifo(log));
    }
    Collector got;
    auto [ctx, stop] = WithCancel(Context::Background());
    EXPECT_TRUE(kv::testing::ReturnsWithoutWriter(log, [&, ctx = ctx] {
      std::jthread t([&, ctx] {
        tailGmodLog(
            dir_, 0, ctx, [&](const std::string& l) { got.Add(l); }, 10ms);
      });
      std::this_thread::sleep_for(100ms);
      stop();
    }));
    EXPECT_TRUE(got.Lines().empty());
  }
#endif
}

TEST_F(GmodTest, ConsoleLogReachesServerConsole) {
  testing::WriteStartScript(dir_, "--banner gmod-up");
  fs::create_directories(dir_ + "/server/garrysmod");
  WriteAll(dir_ + "/server/garrysmod/console.log", "from an earlier run\n");
  Manager m({.store = std::make_shared<session::Store>()});
  auto p = m.GetOrCreate(8, dir_, "gmod", 27015);
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(testing::WaitForLine(*p, "gmod-up"));
  {
    std::FILE* f = std::fopen((dir_ + "/server/garrysmod/console.log").c_str(), "a");
    std::fputs("Lua loaded\n", f);
    std::fclose(f);
  }
  EXPECT_TRUE(testing::WaitForLine(*p, "Lua loaded"));
  EXPECT_FALSE(testing::ConsoleHas(*p, "from an earlier run"));
}

TEST_F(GmodTest, RustQueryPort) {
  std::string script = dir_ + "/start.bat";
  WriteAll(script, "@echo off\r\nRustDedicated.exe +server.port 28015 +server.level x\r\n");
  EXPECT_EQ(ensureRustQueryPortIn("rust", script), 28017);
  EXPECT_EQ(ReadAll(script),
            "@echo off\r\nRustDedicated.exe +server.port 28015 +server.level x +server.queryport "
            "28017\r\n");
  EXPECT_EQ(ensureRustQueryPortIn("rust", script), 0);
  WriteAll(script, "RustDedicated +server.port 65534\n");
  EXPECT_EQ(ensureRustQueryPortIn("Rust ", script), 0);
  EXPECT_EQ(ReadAll(script), "RustDedicated +server.port 65534\n");
  WriteAll(script, "RustDedicated +server.port 28015\n");
  EXPECT_EQ(ensureRustQueryPortIn("gmod", script), 0);
}

TEST_F(GmodTest, RustStartAddsQueryPort) {
  std::string script = testing::WriteStartScript(dir_, "+server.port 28015");
  Manager m({.store = std::make_shared<session::Store>()});
  auto p = m.GetOrCreate(9, dir_, "rust", 28015);
  ASSERT_TRUE(p->Start());
  EXPECT_TRUE(testing::WaitUntil([&] {
    return !testing::LineStartingWith(*p, "[kestrova] Added +server.queryport 28017").empty();
  }));
  EXPECT_NE(ReadAll(script).find("+server.port 28015 +server.queryport 28017"), std::string::npos);
}

}  // namespace
}  // namespace kv::local
