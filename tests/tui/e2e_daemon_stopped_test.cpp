// The real program in a real terminal (tmux), in front of a daemon that has been stopped
// (SIGSTOP: its socket still takes connections, nothing answers): power keys pressed again and
// again start one action and say so for the rest, and the file editor still opens and saves
// while the action waits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/spawn.h"
#include "stand_in.h"
#include "support/build_paths.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "support/wait.h"
#include "tmux.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;

std::string stoppedWait(const testing::Tmux& tmux, const std::string& text,
                        std::chrono::milliseconds limit = 20s) {
  std::string screen;
  EXPECT_TRUE(tmux.WaitFor(text, &screen, limit)) << "waiting for " << text << " on:\n" << screen;
  return screen;
}

void signalProcess(int pid, const std::string& sig) {
  auto out = platform::RunCaptured(
      {.program = "/bin/sh", .args = {"-c", "kill -" + sig + " " + std::to_string(pid)}}, 10s);
  EXPECT_TRUE(out.has_value()) << sig;
}

TEST(TuiDaemonStoppedEndToEnd, PowerKeysWaitOneAtATimeAndTheEditorStillSaves) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  testing::Devcloud cloud(dir.Root(), "e2e-pass-9");
  ASSERT_FALSE(cloud.Var("APPDATA").empty());
  const std::string folder = dir.Root() + "/cloud/servers/demo-world";
  kv::testing::WriteAll(folder + "/server.properties", "motd=Demo\nmax-players=8\n");
  // The daemon of this home folder: the terminal UI finds it and works through it.
  testing::StandIn daemon("/bin/sh",
                          {"-c", testing::RunExports(cloud) + "; exec '" +
                                     kv::testing::KestrovaBinaryPath() + "' daemon"},
                          "kestrova daemon: web panel on");
  ASSERT_GT(daemon.Pid(), 0);

  testing::Tmux tmux(124, 40, testing::RunScript(dir.Root(), cloud));
  stoppedWait(tmux, "Welcome to Kestrova");
  tmux.Keys({"Down", "Down", "Right", "Down", "Enter"});
  stoppedWait(tmux, "Demo World");
  tmux.Keys({"Enter"});
  stoppedWait(tmux, "Console  ○ stopped");

  signalProcess(daemon.Pid(), "STOP");
  tmux.Keys({"s"});
  stoppedWait(tmux, "start requested...");
  // Every further press, of any power key, is refused while the start waits.
  for (const char* key : {"s", "x", "C-r", "s", "C-k", "s"}) tmux.Keys({key});
  stoppedWait(tmux, "A power action is already running for this server.", 3s);

  // The editor opens a file and saves it meanwhile.
  tmux.Keys({"2"});
  stoppedWait(tmux, "│  │ File manager");
  stoppedWait(tmux, "file server.properties");
  for (int i = 0; i < 10 && !tmux.WaitFor("> file server.properties", nullptr, 1s); ++i) {
    tmux.Keys({"Down"});
  }
  tmux.Keys({"Enter"});
  stoppedWait(tmux, "   1 motd=Demo", 10s);
  tmux.Keys({"End"});
  tmux.Type(" edited");
  stoppedWait(tmux, "● modified");
  tmux.Keys({"C-s"});
  stoppedWait(tmux, "Saved.", 10s);
  EXPECT_EQ(kv::testing::ReadAll(folder + "/server.properties"),
            "motd=Demo edited\nmax-players=8\n");

  // A fresh server screen knows the start is still on its way.
  tmux.Keys({"Escape"});
  stoppedWait(tmux, "│  │ File manager");
  tmux.Keys({"1", "x"});
  stoppedWait(tmux, "A power action is already running for this server.", 3s);

  // The daemon answers again: the start ends and the next action is taken.
  signalProcess(daemon.Pid(), "CONT");
  stoppedWait(tmux, "start ", 90s);
  std::string screen;
  ASSERT_TRUE(kv::testing::WaitUntil(
      [&] {
        screen = tmux.Capture();
        return screen.find("start complete.") != std::string::npos ||
               screen.find("start failed") != std::string::npos;
      },
      90s))
      << screen;
  tmux.Keys({"x"});
  stoppedWait(tmux, "stop complete.", 60s);
  tmux.Keys({"q"});
  stoppedWait(tmux, "1     Demo World");
  tmux.Keys({"C-c"});
  stoppedWait(tmux, "exit=");
}

}  // namespace
}  // namespace kv::tui
