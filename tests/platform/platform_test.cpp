#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/dataprotect.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "support/temp_config.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::ConfigTest;
using kv::testing::ReadAll;

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

int modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class PlatformTest : public ConfigTest {};

TEST_F(PlatformTest, ConfigDirFollowsAppData) {
  EXPECT_EQ(*ConfigDir(), config_.ConfigDir());
  ::unsetenv("APPDATA");
  EXPECT_EQ(*ConfigDir(), config_.Root() + "/xdg/kestrova");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*ConfigDir(), config_.Home() + "/.config/kestrova");
}

TEST_F(PlatformTest, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  std::string dir = config_.Root() + "/w";
  ASSERT_TRUE(MkdirAll(dir + "/a/b", 0700));
  EXPECT_EQ(modeOf(dir + "/a/b"), 0700);
  std::string target = dir + "/a/b/data.json";
  ASSERT_TRUE(AtomicWrite(target, "one", {.mode = 0600, .temp_pattern = ".data-*.tmp"}));
  ASSERT_TRUE(AtomicWrite(target, "two", {.sync = true, .mode = 0600}));
  EXPECT_EQ(ReadAll(target), "two");
  EXPECT_EQ(modeOf(target), 0600);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/a/b"), fs::directory_iterator()), 1);
}

TEST_F(PlatformTest, FailedAtomicWriteKeepsTargetAndCleansUp) {
  std::string dir = config_.Root() + "/w";
  ASSERT_TRUE(MkdirAll(dir + "/target-is-a-dir/inner"));
  auto st = AtomicWrite(dir + "/target-is-a-dir", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().What().find("rename"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir + "/target-is-a-dir/inner"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(ReadFile(dir + "/missing").has_value());
  EXPECT_TRUE(Is(ReadFile(dir + "/missing").error(), ErrNotFound));
}

TEST_F(PlatformTest, FileLockExcludesOtherHandlesOfTheSameProcess) {
  std::string lock = config_.Root() + "/new/dir/x.lock";
  auto first = FileLock::Acquire(lock);
  ASSERT_TRUE(first.has_value()) << first.error().What();
  EXPECT_EQ(modeOf(lock), 0600);
  auto start = std::chrono::steady_clock::now();
  auto second = FileLock::Acquire(lock, {.timeout = 100ms, .retry = 10ms});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrLockViolation));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // A waiter gets the lock once the holder lets go.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    first->Release();
  });
  auto third = FileLock::Acquire(lock, {.timeout = 5s, .retry = 10ms});
  releaser.join();
  EXPECT_TRUE(third.has_value());
}

TEST_F(PlatformTest, DataProtectionRoundTripsAndRejectsTampering) {
  auto blob = ProtectData("hunter2");
  ASSERT_TRUE(blob.has_value()) << blob.error().What();
  EXPECT_EQ(blob->find("hunter2"), std::string::npos);
  EXPECT_EQ(*UnprotectData(*blob), "hunter2");
  EXPECT_EQ(modeOf(config_.ConfigDir() + "/.user-key"), 0600);

  std::string tampered = *blob;
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(UnprotectData(tampered).has_value());
  EXPECT_FALSE(UnprotectData("short").has_value());
  // Another user's key (a fresh configuration folder) cannot read it.
  kv::testing::TempConfig other;
  EXPECT_FALSE(UnprotectData(*blob).has_value());
}

TEST_F(PlatformTest, ConcurrentFirstUsesAgreeOnOneKey) {
  // Every thread makes the key at the same moment; each secret must be readable afterwards.
  for (int round = 0; round < 20; ++round) {
    kv::testing::TempConfig fresh;
    constexpr int kThreads = 8;
    std::vector<Result<std::string>> blobs(kThreads, Fail("unset"));
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(
            [&blobs, i] { blobs[i] = ProtectData("secret " + std::to_string(i)); });
      }
    }
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(blobs[i].has_value()) << blobs[i].error().What();
      auto plain = UnprotectData(*blobs[i]);
      ASSERT_TRUE(plain.has_value()) << "round " << round << " thread " << i;
      EXPECT_EQ(*plain, "secret " + std::to_string(i));
    }
    EXPECT_EQ(Listing(fresh.ConfigDir()), std::vector<std::string>{".user-key"});
  }
}

TEST_F(PlatformTest, LockHolderIsSeenWithoutTakingTheLock) {
  std::string lock = config_.Root() + "/held.lock";
  EXPECT_FALSE(FileLock::HeldElsewhere(lock));
  EXPECT_FALSE(fs::exists(lock)) << "asking creates nothing";
  auto held = FileLock::Acquire(lock);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(FileLock::HeldElsewhere(lock));
  held->Release();
  EXPECT_FALSE(FileLock::HeldElsewhere(lock));
  EXPECT_TRUE(FileLock::TryAcquire(lock).has_value());
}

TEST(Signals, QueueDeliversSignalsAndPostsAndKeepsOneSlot) {
  auto q = SignalQueue::Subscribe();
  ASSERT_TRUE(q.has_value());
  EXPECT_FALSE(SignalQueue::Subscribe().has_value());
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ((*q)->Wait(), Signal::Terminate);
  (*q)->Post(Signal::Interrupt);
  (*q)->Post(Signal::Terminate);  // dropped: the slot is full
  EXPECT_EQ((*q)->Wait(), Signal::Interrupt);
  q->reset();
  EXPECT_TRUE(SignalQueue::Subscribe().has_value());
}

TEST(Process, AliveAndNamed) {
  EXPECT_TRUE(PIDAlive(CurrentPID()));
  EXPECT_TRUE(PIDAliveWithName(CurrentPID(), "KV_PLATFORM_TESTS"));
  EXPECT_FALSE(PIDAliveWithName(CurrentPID(), "kestrova"));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(PIDAlive(child));
  EXPECT_FALSE(PIDAlive(0));
}

TEST(Process, ChildrenInTheRootJobDieWithTheirParent) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t parent = ::fork();
  if (parent == 0) {
    pid_t me = ::getpid();
    pid_t child = ::fork();
    if (child == 0) {
      PrepareChildForRootJob(me);
      ::execlp("sleep", "sleep", "30", nullptr);
      ::_exit(127);
    }
    ssize_t n = ::write(fds[1], &child, sizeof child);
    ::_exit(n == sizeof child ? 0 : 1);
  }
  pid_t child = 0;
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::waitpid(parent, nullptr, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::this_thread::sleep_for(10ms);
    // The orphan is reparented and reaped by init (or by us as a subreaper).
    ::waitpid(child, nullptr, WNOHANG);
    gone = !PIDAlive(child) ||
           ReadAll("/proc/" + std::to_string(child) + "/stat").find(" Z ") != std::string::npos;
  }
  EXPECT_TRUE(gone);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kv::platform
