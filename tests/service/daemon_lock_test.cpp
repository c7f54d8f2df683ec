#include "service/daemon_lock.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <optional>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "support/temp_config.h"
#include "support/wait.h"

namespace kv::service {
namespace {

using kv::testing::ReadAll;
using kv::testing::WaitUntil;
using kv::testing::WriteAll;

class DaemonLockTest : public kv::testing::ConfigTest {
 protected:
  std::string pidFile() const { return config_.ConfigDir() + "/daemon.pid"; }
};

TEST_F(DaemonLockTest, OneHolderAtATimeAndCleanRemoval) {
  auto first = WriteDaemonPID();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(ReadAll(pidFile()), std::to_string(platform::CurrentPID()));
  auto second = WriteDaemonPID();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().What().starts_with("another kestrova daemon is already running: "));
  EXPECT_FALSE(DaemonRunning());  // the caller itself does not count
  // A moved lock is still the one lock: the moved-from object removes nothing.
  std::optional<DaemonLock> held(std::move(*first));
  first = Fail("moved");
  EXPECT_EQ(ReadAll(pidFile()), std::to_string(platform::CurrentPID()));
  EXPECT_FALSE(WriteDaemonPID().has_value());
  held->Remove();
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
  {
    auto again = WriteDaemonPID();
    ASSERT_TRUE(again.has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(pidFile())) << "the lock's end removes the file";
  EXPECT_TRUE(WriteDaemonPID().has_value());
}

TEST_F(DaemonLockTest, RemoveLeavesAnotherProcesssFileAlone) {
  auto lock = WriteDaemonPID();
  ASSERT_TRUE(lock.has_value());
  WriteAll(pidFile(), "1");
  lock->Remove();
  EXPECT_EQ(ReadAll(pidFile()), "1");
}

// Whatever process daemon.pid names, only a held lock means a daemon runs: a dead id, another
// program, one whose path says kestrova (a server under "Kestrova Servers" that was given the
// id of a daemon gone), or one whose program cannot be read.
TEST_F(DaemonLockTest, TheLockDecidesWhateverThePidFileNames) {
#ifdef _WIN32
  GTEST_SKIP() << "the processes the file names are fork()s running sleep";
#else
  namespace fs = std::filesystem;
  fs::create_directories(config_.ConfigDir());
  const std::string named = config_.Root() + "/Kestrova Servers/bedrock/bedrock_server";
  fs::create_directories(fs::path(named).parent_path());
  fs::copy_file(platform::LookPath("sleep"), named);
  auto start = [](const std::string& program) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "30", nullptr);
      ::_exit(127);
    }
    return pid;
  };
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  pid_t sleeper = start(platform::LookPath("sleep"));
  pid_t kestrova = start(named);
  ASSERT_TRUE(WaitUntil([&] { return platform::ProcessImagePath(kestrova) == named; }));
  int unreadable = 0;
  for (int pid : {2, 1}) {
    if (platform::PIDAlive(pid) && platform::ProcessImagePath(pid).empty()) unreadable = pid;
  }

  struct Case {
    std::string text;
    bool counts_with_lock;
  };
  std::vector<Case> cases = {{std::to_string(dead), true},
                             {std::to_string(sleeper), true},
                             {std::to_string(kestrova), true},
                             {"garbage", false},
                             {"0", false},
                             {"", false},
                             {std::to_string(platform::CurrentPID()), false}};
  if (unreadable != 0) cases.push_back({std::to_string(unreadable), true});
  for (const auto& c : cases) {
    WriteAll(pidFile(), c.text);
    EXPECT_FALSE(DaemonRunning()) << c.text;
    {
      auto held = platform::FileLock::Acquire(pidFile() + ".lock");
      ASSERT_TRUE(held.has_value());
      EXPECT_EQ(DaemonRunning(), c.counts_with_lock) << c.text;
    }
  }
  for (pid_t pid : {sleeper, kestrova}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
#endif
}

}  // namespace
}  // namespace kv::service
