#include "platform/detach.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/strings.h"
#include "platform/process.h"
#include "support/temp_config.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;
using kv::testing::ReadAll;

bool detachWaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Detach, TheProgramRunsInASessionOfItsOwnWritingToItsLog) {
  kv::testing::TempConfig tmp;
  std::string log = tmp.Root() + "/daemon.log";
  std::string report = tmp.Root() + "/report";
  ASSERT_TRUE(StartDetached(
      {.program = "/bin/sh",
       .args = {"-c",
                "echo out; echo err >&2; read x; echo \"read=[$x]\" $(ps -o sid= -p $$) "
                "$PPID > " +
                    report + ".tmp; mv " + report + ".tmp " + report},
       .dir = tmp.Root()},
      log));
  ASSERT_TRUE(detachWaitUntil([&] { return !ReadAll(report).empty(); }));
  auto fields = base::Split(std::string(base::TrimSpace(ReadAll(report))), ' ');
  ASSERT_EQ(fields.size(), 3u) << ReadAll(report);
  EXPECT_EQ(fields[0], "read=[]");  // standard input is the null device
  EXPECT_NE(fields[1], std::to_string(::getsid(0)));
  EXPECT_NE(fields[2], std::to_string(CurrentPID()));  // nobody's child here
  ASSERT_TRUE(detachWaitUntil([&] { return ReadAll(log) == "out\nerr\n"; })) << ReadAll(log);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A later start appends.
  ASSERT_TRUE(StartDetached({.program = "/bin/echo", .args = {"again"}}, log));
  EXPECT_TRUE(detachWaitUntil([&] { return ReadAll(log) == "out\nerr\nagain\n"; })) << ReadAll(log);
}

TEST(Detach, AStartFailureIsReported) {
  kv::testing::TempConfig tmp;
  auto st = StartDetached({.program = tmp.Root() + "/missing"}, tmp.Root() + "/daemon.log");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "fork/exec " + tmp.Root() + "/missing: No such file or directory");
  auto no_log = StartDetached({.program = "/bin/true"}, tmp.Root() + "/no/such/folder/x.log");
  EXPECT_FALSE(no_log.has_value());
}

// A child that carries the parent-death tie of the program's job dies with its parent; the
// untied command lives on with its own id and image.
TEST(Detach, AnUntiedCommandOutlivesTheProgramThatStartedIt) {
  auto untied = UntiedCommand({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(untied.has_value()) << untied.error().What();
  std::vector<std::string> argv_s{untied->program};
  argv_s.insert(argv_s.end(), untied->args.begin(), untied->args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t parent = ::fork();
  if (parent == 0) {
    pid_t me = ::getpid();
    pid_t child = ::fork();
    if (child == 0) {
      PrepareChildForRootJob(me);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ssize_t n = ::write(fds[1], &child, sizeof child);
    std::this_thread::sleep_for(200ms);  // lets the child reach the untied program
    ::_exit(n == sizeof child ? 0 : 1);
  }
  pid_t child = 0;
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::waitpid(parent, nullptr, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(PIDAlive(child));
  EXPECT_TRUE(ProcessImagePath(child).ends_with("sleep")) << ProcessImagePath(child);
  ::kill(child, SIGKILL);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kv::platform
