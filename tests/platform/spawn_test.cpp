#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/strings.h"
#include "platform/files.h"
#include "platform/job.h"
#include "platform/process.h"
#include "platform/script.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "support/wait.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

using kv::testing::WaitUntil;

std::string readAll(PipeReader& r) { return kv::testing::ReadToEnd(r); }

std::unique_ptr<ChildProcess> spawnShell(const std::string& script, Stdio stdio = {}) {
  auto c = Spawn({.program = "/bin/sh", .args = {"-c", script}}, stdio);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().What());
  return c ? std::move(*c) : nullptr;
}

TEST(Spawn, PipesCarryInputOutputAndErrorInTheGivenFolder) {
  kv::testing::TempConfig tmp;
  auto c = Spawn({.program = "/bin/sh",
                  .args = {"-c", "read x; echo \"got $x in $(pwd)\"; echo oops >&2; exit 4"},
                  .dir = tmp.Root()},
                 {.in = true, .out = true, .err = true});
  ASSERT_TRUE(c.has_value()) << c.error().What();
  auto in = (*c)->TakeStdin();
  auto out = (*c)->TakeStdout();
  auto err = (*c)->TakeStderr();
  ASSERT_TRUE(in->Write("hello\n"));
  in->Close();
  EXPECT_EQ(readAll(*out), "got hello in " + tmp.Root() + "\n");
  EXPECT_EQ(readAll(*err), "oops\n");
  EXPECT_EQ((*c)->WaitExit(), 4);
  (*c)->Release();
}

TEST(Spawn, TheChildStartsWithDefaultSignalsAndNoStrayDescriptors) {
  // What the program does to itself must not leak into a server.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {
  }, old_usr1{};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  int stray = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 57);
  ASSERT_GE(stray, 57);

  auto c = Spawn({.program = "/bin/cat", .args = {"/proc/self/status"}}, {.out = true});
  ASSERT_TRUE(c.has_value());
  std::string status = readAll(*(*c)->TakeStdout());
  (*c)->WaitExit();
  (*c)->Release();
  auto l = Spawn({.program = "/bin/ls", .args = {"/proc/self/fd"}}, {.out = true});
  ASSERT_TRUE(l.has_value());
  std::string fds = readAll(*(*l)->TakeStdout());
  (*l)->WaitExit();
  (*l)->Release();

  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(stray);

  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
  for (const auto& fd : base::Split(fds, '\n')) EXPECT_NE(fd, std::to_string(stray));
}

TEST(Spawn, AMissingProgramOrFolderIsAnError) {
  auto c = Spawn({.program = "/no/such/program"}, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().What(), "fork/exec /no/such/program: No such file or directory");
  c = Spawn({.program = "/bin/true", .dir = "/no/such/folder"}, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().What().starts_with("fork/exec /bin/true: ")) << c.error().What();
}

TEST(Spawn, ChildrenOfAShortLivedThreadLiveOn) {
  // The parent-death signal follows the forking thread; a server started from a request
  // thread must not die when that thread ends.
  std::unique_ptr<ChildProcess> c;
  std::thread([&] { c = spawnShell("sleep 30"); }).join();
  ASSERT_NE(c, nullptr);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(PIDAlive(c->Pid()));
}

TEST(Spawn, WritingToAGoneChildIsAnErrorNotASignal) {
  auto c = spawnShell("exit 0", {.in = true});
  auto in = c->TakeStdin();
  c->WaitExit();
  Status st = Ok();
  for (int i = 0; i < 10 && st; ++i) st = in->Write(std::string(70000, 'x'), 2s);
  EXPECT_FALSE(st.has_value());
  c->Release();
}

TEST(Spawn, DrainAndStopEndsReadingWhileAGrandchildHoldsThePipe) {
  auto c = spawnShell("sleep 30 & echo started", {.out = true});
  auto out = c->TakeStdout();
  EXPECT_EQ(c->WaitExit(), 0);
  std::string got;
  std::thread reader([&] { got = readAll(*out); });
  std::this_thread::sleep_for(50ms);
  out->DrainAndStop();
  reader.join();
  EXPECT_EQ(got, "started\n");
}

TEST(Spawn, RunCapturedStopsAtItsLimit) {
  auto started = std::chrono::steady_clock::now();
  auto out = RunCaptured({.program = "/bin/sh", .args = {"-c", "echo one; echo two >&2; sleep 20"}},
                         300ms);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "one\ntwo\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// An installer's scripts, a server or a browser never see the program's keys and settings: the
// filter applies to every child, inherited or given environment alike, and only the program
// itself (or a child that asks, its own installer) keeps them.
TEST(Spawn, ChildrenGetTheEnvironmentWithoutTheProgramsVariables) {
  kv::testing::ScopedEnv key("CURSEFORGE_API_KEY", "cf-secret");
  kv::testing::ScopedEnv own("KESTROVA_API_URL", "http://127.0.0.1:9");
  kv::testing::ScopedEnv kv("kv_anything", "lower");
  kv::testing::ScopedEnv kept("SPAWN_TEST_KEPT", "yes");
  auto names = [](const Command& cmd) {
    auto out = RunCaptured(cmd, 10s);
    EXPECT_TRUE(out.has_value());
    std::string got;
    for (const auto& line : base::Split(out.value_or(""), '\n')) {
      std::string name = line.substr(0, line.find('='));
      if (name == "CURSEFORGE_API_KEY" || name == "KESTROVA_API_URL" || name == "kv_anything" ||
          name == "SPAWN_TEST_KEPT" || name == "STEAM_WEB_API_KEY") {
        got += name + ";";
      }
    }
    return got;
  };
  EXPECT_EQ(names({.program = "/usr/bin/env"}), "SPAWN_TEST_KEPT;");
  // A given environment drops what it passes on from the program's own, and keeps what the
  // caller set for the child itself.
  auto given = CurrentEnvironment();
  given.push_back("STEAM_WEB_API_KEY=set-for-this-child");
  EXPECT_EQ(names({.program = "/usr/bin/env", .env = given}), "SPAWN_TEST_KEPT;STEAM_WEB_API_KEY;");
  std::string all = names({.program = "/usr/bin/env", .program_variables = true});
  for (const char* name : {"CURSEFORGE_API_KEY;", "KESTROVA_API_URL;", "kv_anything;"}) {
    EXPECT_NE(all.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(WithoutProgramVariables({"=C:=C:\\x", "Kestrova_X=1", "PATH=/bin", "GLITCHTIP_DSN=d"}),
            (std::vector<std::string>{"=C:=C:\\x", "PATH=/bin"}));
}

TEST(Identity, TokensTellAProcessFromALaterOneWithItsId) {
  auto spawned = Spawn({.program = "/bin/sleep", .args = {"30"}}, {});
  ASSERT_TRUE(spawned.has_value());
  auto& c = *spawned;
  int pid = c->Pid();
  std::string token = PIDIdentityToken(pid);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(PIDIdentityToken(pid), token);
  EXPECT_TRUE(PIDMatchesIdentity(pid, "", token));
  EXPECT_TRUE(PIDMatchesIdentity(pid, "", ""));
  EXPECT_TRUE(PIDMatchesIdentity(pid, "  ", token));
  EXPECT_FALSE(PIDMatchesIdentity(pid, "", token + "1"));
  EXPECT_FALSE(PIDMatchesIdentity(pid, "java", token));
  EXPECT_TRUE(PIDMatchesIdentity(pid, "SLEEP", token));
  for (int bad : {0, -1}) {
    EXPECT_FALSE(PIDAlive(bad));
    EXPECT_EQ(PIDIdentityToken(bad), "");
    EXPECT_FALSE(PIDMatchesIdentity(bad, "", ""));
  }
  c->KillTree();
  c->WaitExit();
  EXPECT_FALSE(PIDMatchesIdentity(pid, "", token));  // ended, not yet collected
  c->Release();
  EXPECT_FALSE(PIDMatchesIdentity(pid, "", token));
}

// A token names the boot its process started in, so that a recorded token cannot match a
// process of a later boot with the same id and start time. One an earlier version wrote (the
// start time alone) is renewed only within the boot it was written in.
TEST(Identity, TokensNameTheirBootAndOlderOnesAreRenewedWithinIt) {
  auto spawned = Spawn({.program = "/bin/sleep", .args = {"30"}}, {});
  ASSERT_TRUE(spawned.has_value());
  auto& c = *spawned;
  int pid = c->Pid();
  std::string token = PIDIdentityToken(pid);
  auto boot_id = ReadFile("/proc/sys/kernel/random/boot_id");
  ASSERT_TRUE(boot_id.has_value());
  ASSERT_TRUE(token.ends_with("@" + std::string(base::TrimSpace(*boot_id)))) << token;
  const std::string started = token.substr(0, token.find('@'));
  EXPECT_FALSE(PIDMatchesIdentity(pid, "", started + "@00000000-0000-4000-8000-000000000000"));
  EXPECT_FALSE(PIDMatchesIdentity(pid, "", started));

  auto uptime = std::stod(*ReadFile("/proc/uptime"));
  const auto now = std::chrono::system_clock::now();
  const auto before_boot = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::duration<double>(uptime + 3600));
  struct Case {
    const char* name;
    std::string recorded;
    std::chrono::system_clock::time_point at;
    std::string want;
  };
  const Case cases[] = {
      {"today's form stays", token, before_boot, token},
      {"older form of this boot", started, now, token},
      {"older form of an earlier boot", started, before_boot, ""},
      {"another start time", started + "1", now, ""},
      {"no token", "", now, ""},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(RenewedIdentityToken(pid, k.recorded, k.at), k.want) << k.name;
  }
  c->KillTree();
  c->WaitExit();
  c->Release();
  EXPECT_EQ(RenewedIdentityToken(pid, started, now), "");
}

TEST(ProcessTree, KillTakesTheWholeTree) {
  auto c = spawnShell("sh -c 'sleep 30 & sleep 30 & wait' & sleep 30 & wait", {});
  ASSERT_TRUE(WaitUntil([&] { return ProcessTree(c->Pid()).size() >= 5; }));
  auto tree = ProcessTree(c->Pid());
  EXPECT_EQ(tree.front(), c->Pid());
  KillProcessTree(c->Pid());
  EXPECT_EQ(c->WaitExit(), -1);
  for (int pid : tree) EXPECT_TRUE(WaitUntil([&] { return !PIDAlive(pid); })) << pid;
  c->Release();
}

TEST(ProcessTree, KillIgnoresLowIdsAndTheProgramItself) {
  KillProcessTree(0);
  KillProcessTree(1);
  KillProcessTree(CurrentPID());
  EXPECT_TRUE(PIDAlive(CurrentPID()));
  EXPECT_EQ(ProcessTree(999999999), std::vector<int>{999999999});
}

TEST(Job, ClosingEndsWhatTheChildLeftBehind) {
  for (bool reaper : {false, true}) {
    SCOPED_TRACE(reaper ? "as reaper of orphans" : "plain");
    if (reaper) {
      ASSERT_TRUE(EnsureRootJob());
    }
    auto c = spawnShell("sleep 30 & echo $!", {.out = true});
    auto job = AssignProcessJob(c->Pid());
    ASSERT_TRUE(job.has_value()) << job.error().What();
    auto out = c->TakeStdout();
    std::string first;
    char ch;
    while (out->Read(&ch, 1).value_or(0) == 1 && ch != '\n') first += ch;
    int orphan = std::stoi(first);
    EXPECT_EQ(c->WaitExit(), 0);
    EXPECT_TRUE(PIDAlive(orphan));
    job->Close();
    EXPECT_TRUE(WaitUntil([&] { return !PIDAlive(orphan); }));
    if (reaper) {
      // Collected by the job: no zombie is left with the program.
      EXPECT_TRUE(WaitUntil([&] { return ::kill(orphan, 0) != 0; }));
    }
    c->Release();
  }
}

TEST(Job, OnlyForAProcessLeadingItsOwnGroup) {
  EXPECT_FALSE(AssignProcessJob(CurrentPID()).has_value());
  EXPECT_FALSE(AssignProcessJob(0).has_value());
}

TEST(Scripts, ThisSystemRunsShellScriptsThroughBash) {
  EXPECT_EQ(NativeScriptKind(), ScriptKind::Shell);
  auto cmd = *ScriptCommand("/srv/a/start.sh", "/srv/a");
  EXPECT_EQ(cmd.program, "/bin/bash");
  EXPECT_EQ(cmd.args, std::vector<std::string>{"/srv/a/start.sh"});
  EXPECT_EQ(cmd.dir, "/srv/a");
  EXPECT_FALSE(cmd.env.has_value());
  EXPECT_EQ(ScriptProcessName(), "bash");
}

}  // namespace
}  // namespace kv::platform
