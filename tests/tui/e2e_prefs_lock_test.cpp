// The real program in a real terminal (tmux) while another program holds the preference store's
// lock: the first frame comes at once, a read that times out is not taken for preferences never
// chosen, and the server list still answers keys while it opens a server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/files.h"
#include "stand_in.h"
#include "support/build_paths.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "support/wait.h"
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
  testing::Devcloud cloud(dir.Root(), "e2e-pass-11");
  ASSERT_FALSE(cloud.Var("APPDATA").empty());
  const std::string lock_path = cloud.Var("APPDATA") + "/kestrova/prefs.json.lock";
  // The program twice: the first run chooses the preferences, the second starts with them.
  const std::string bin = "'" + kv::testing::KestrovaBinaryPath() + "'";
  const std::string script = dir.Root() + "/twice.sh";
  // The first run's status goes to a file: on screen it shows only until the second run draws.
  const std::string first_status = dir.Root() + "/first-status";
  kv::testing::WriteAll(script, testing::RunExports(cloud) + "\n" + bin + "\necho $? > '" +
                                    first_status + "'\n" + bin + "\necho \"exit=$?\"\nsleep 60\n");
  testing::Tmux tmux(124, 40, "sh " + script);

  lockWait(tmux, "Welcome to Kestrova");
  tmux.Keys({"Down", "Down", "Right", "Down", "Enter"});
  lockWait(tmux, "1     Demo World");
  // This test holds the store's lock while the program starts again.
  auto lock = platform::FileLock::Acquire(lock_path);
  ASSERT_TRUE(lock.has_value()) << lock.error().What();
  tmux.Keys({"C-c"});
  ASSERT_TRUE(kv::testing::WaitUntil([&] { return std::filesystem::exists(first_status); }, 20s));
  EXPECT_EQ(kv::testing::ReadAll(first_status), "0\n");
  // The start screen is drawn while the store is held ("Reading your preferences…", or
  // already "Waiting for your preferences…"): the old start made four reads of 10 s each first.
  const auto started = std::chrono::steady_clock::now();
  lockWait(tmux, "your preferences", 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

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

// Signed out, with German chosen and the store held: the sign-in screen comes at once in
// English, and in German as soon as the store is free.
TEST(TuiPrefsLockEndToEnd, TheLanguageComesWhenTheStoreIsFree) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  const std::string home = dir.Root() + "/home";
  const std::string conf = home + "/kestrova";
  std::filesystem::create_directories(conf);
  kv::testing::WriteAll(conf + "/prefs.json", R"({"ui_language":"de"})");
  auto lock = platform::FileLock::Acquire(conf + "/prefs.json.lock");
  ASSERT_TRUE(lock.has_value()) << lock.error().What();
  const std::string script = dir.Root() + "/run.sh";
  kv::testing::WriteAll(
      script, "export APPDATA='" + home + "' HOME='" + home + "' XDG_CONFIG_HOME='" + home +
                  "/.config' XDG_CACHE_HOME='" + home +
                  "/.cache' KV_NO_SERVICE=1 KV_TEST_SCHEDULER=/dev/null "
                  "KESTROVA_API_URL=http://127.0.0.1:9 "
                  "KESTROVA_IP_ECHO_URLS=http://127.0.0.1:9\n'" +
                  kv::testing::KestrovaBinaryPath() + "'\necho \"exit=$?\"\nsleep 60\n");
  const auto started = std::chrono::steady_clock::now();
  testing::Tmux tmux(100, 30, "sh " + script);
  std::string screen = lockWait(tmux, "Sign in to manage your servers.", 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_NE(screen.find("  password"), std::string::npos) << screen;  // the field's placeholder
  // Held past a read's wait, the store still gives the stored language, not the fallback.
  std::this_thread::sleep_for(11s);
  EXPECT_NE(tmux.Capture().find("Sign in to manage your servers."), std::string::npos);
  *lock = platform::FileLock();
  screen = lockWait(tmux, "Melde dich an, um deine Server zu verwalten.", 15s);
  // Every text follows, the placeholder of the field built before the language came too.
  EXPECT_EQ(screen.find("password"), std::string::npos) << screen;
  const size_t label = screen.find("Passwort");
  ASSERT_NE(label, std::string::npos) << screen;
  EXPECT_NE(screen.find("Passwort", label + 1), std::string::npos) << screen;
  tmux.Keys({"C-c"});
  EXPECT_NE(lockWait(tmux, "exit=").find("exit=0"), std::string::npos);
}

}  // namespace
}  // namespace kv::tui
