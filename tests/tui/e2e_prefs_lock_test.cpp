// The real program in a real terminal (tmux) while another program holds the preference store's
// lock: the first frame comes at once, a read that times out is not taken for preferences never
// chosen, and the server list still answers keys while it opens a server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/files.h"
#include "stand_in.h"
#include "support/build_paths.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "tmux.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;

std::string lockWait(const testing::Tmux& tmux, const std::string& text,
                     std::chrono::milliseconds limit = 20s) {
  std::string screen;
  EXPECT_TRUE(tmux.WaitFor(text, &screen, limit)) << "waiting for " << text << " on:\n" << screen;
  return screen;
}

TEST(TuiPrefsLockEndToEnd, TheScreensDrawAndAnswerWhileTheStoreIsHeld) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  testing::StandIn cloud(
      kv::testing::DevcloudPath(),
      {"--root", dir.Root() + "/cloud", "--panel-port", std::to_string(kv::testing::FreePort()),
       "--owner-password", "e2e-pass-11"},
      "devcloud: ready");
  ASSERT_FALSE(cloud.Var("APPDATA").empty());
  const std::string lock_path = cloud.Var("APPDATA") + "/kestrova/prefs.json.lock";
  // The program twice: the first run chooses the preferences, the second starts with them.
  const std::string bin = "'" + kv::testing::KestrovaBinaryPath() + "'";
  const std::string script = dir.Root() + "/twice.sh";
  kv::testing::WriteAll(script, testing::RunExports(cloud) + "\n" + bin + "\necho \"first=$?\"\n" +
                                    bin + "\necho \"exit=$?\"\nsleep 60\n");
  testing::Tmux tmux(124, 40, "sh " + script);

  lockWait(tmux, "Welcome to Kestrova");
  tmux.Keys({"Down", "Down", "Right", "Down", "Enter"});
  lockWait(tmux, "1     Demo World");
  // This test holds the store's lock while the program starts again.
  auto lock = platform::FileLock::Acquire(lock_path);
  ASSERT_TRUE(lock.has_value()) << lock.error().What();
  tmux.Keys({"C-c"});
  lockWait(tmux, "first=0");

  // The store's wait runs out: not the first-run screen, but a wait for the store, which
  // reads again.
  std::string screen =
      lockWait(tmux, "Waiting for your preferences, which another program holds", 90s);
  EXPECT_EQ(screen.find("Welcome to Kestrova"), std::string::npos) << screen;
  *lock = platform::FileLock();
  screen = lockWait(tmux, "1     Demo World", 20s);
  EXPECT_EQ(tmux.CaptureHistory().find("Welcome to Kestrova"), std::string::npos) << screen;

  // The server screen, and back to a fresh list while the store is held again: that list
  // cannot read how servers open, and still answers keys while Enter waits for the store.
  tmux.Keys({"Enter"});
  lockWait(tmux, "Console  ○ stopped");
  lock = platform::FileLock::Acquire(lock_path);
  ASSERT_TRUE(lock.has_value()) << lock.error().What();
  tmux.Keys({"q"});
  lockWait(tmux, "1     Demo World");
  tmux.Keys({"Enter"});
  lockWait(tmux, "Opening 'Demo World'…", 5s);
  tmux.Keys({"d"});
  lockWait(tmux, "Type 'delete' to confirm, or Esc to cancel.", 3s);
  tmux.Keys({"Escape"});
  // The open that the key answered instead of shows nothing, even once it has its answer.
  std::this_thread::sleep_for(11s);
  screen = tmux.Capture();
  EXPECT_NE(screen.find("1     Demo World"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Console  ○ stopped"), std::string::npos) << screen;
  *lock = platform::FileLock();
  tmux.Keys({"Enter"});
  lockWait(tmux, "Console  ○ stopped");
  tmux.Keys({"q"});
  lockWait(tmux, "1     Demo World");
  tmux.Keys({"C-c"});
  EXPECT_NE(lockWait(tmux, "exit=").find("exit=0"), std::string::npos);
}

}  // namespace
}  // namespace kv::tui
