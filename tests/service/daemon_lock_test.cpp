#include "service/daemon_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_config.h"

namespace kv::service {
namespace {

using kv::testing::ReadAll;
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

TEST_F(DaemonLockTest, StaleOrForeignPidsDoNotCount) {
  std::filesystem::create_directories(config_.ConfigDir());
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  for (std::string text : {std::to_string(dead), std::to_string(sleeper), std::string("garbage"),
                           std::string("0"), std::string("")}) {
    WriteAll(pidFile(), text);
    EXPECT_FALSE(DaemonRunning()) << text;
  }
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

// A process whose program cannot be read (a kernel thread, another user's process) proves
// nothing by its id alone: the daemon's lock decides.
TEST_F(DaemonLockTest, AnUnreadableProgramCountsOnlyWhileTheLockIsHeld) {
  int unreadable = 0;
  for (int pid : {2, 1}) {
    if (platform::PIDAlive(pid) && platform::ProcessImagePath(pid).empty()) unreadable = pid;
  }
  if (unreadable == 0) GTEST_SKIP() << "no process with an unreadable program here";
  std::filesystem::create_directories(config_.ConfigDir());
  WriteAll(pidFile(), std::to_string(unreadable));
  EXPECT_FALSE(DaemonRunning());
  auto held = platform::FileLock::Acquire(pidFile() + ".lock");
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(DaemonRunning());
}

}  // namespace
}  // namespace kv::service
