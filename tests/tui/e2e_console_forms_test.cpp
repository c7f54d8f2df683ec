// The real program in a real terminal (tmux) against the stand-in cloud: the full-screen console
// following a flooding server and sending a command, a schedule made with the guided form that
// then shows in the Schedules section, a cloud backup through the stand-in storage, and
// server.properties edited and saved with its CR LF line ends kept.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "stand_in.h"
#include "support/build_paths.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "support/wait.h"
#include "tmux.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;

std::string screenWait(const testing::Tmux& tmux, const std::string& text,
                       std::chrono::milliseconds limit = 20s) {
  std::string screen;
  EXPECT_TRUE(tmux.WaitFor(text, &screen, limit)) << "waiting for " << text << " on:\n" << screen;
  return screen;
}

TEST(TuiConsoleFormsEndToEnd, ConsoleScheduleBackupAndEditor) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  testing::Devcloud cloud(dir.Root(), "e2e-pass-5");
  const std::string appdata = cloud.Var("APPDATA");
  ASSERT_FALSE(appdata.empty());
  const std::string folder = dir.Root() + "/cloud/servers/demo-world";
  ASSERT_TRUE(std::filesystem::exists(folder + "/start.sh"));
  kv::testing::WriteAll(folder + "/server.properties", "motd=Demo\r\nmax-players=8\r\n");

  const std::string run = testing::RunScript(dir.Root(), cloud);
  testing::Tmux tmux(124, 40, run);
  screenWait(tmux, "Welcome to Kestrova");
  tmux.Keys({"Down", "Down", "Right", "Down", "Enter"});
  screenWait(tmux, "Demo World");
  tmux.Keys({"Enter"});
  screenWait(tmux, "Console  ○ stopped");

  // The full-screen console: start, follow a flood to its last line, send a command.
  tmux.Keys({"c"});
  screenWait(tmux, "Servers / Demo World / Console");
  tmux.Keys({"s"});
  screenWait(tmux, "● running");
  tmux.Keys({"m"});
  tmux.Type("flood 3000");
  tmux.Keys({"Enter"});
  screenWait(tmux, "flood line 2999 ");
  tmux.Keys({"m"});
  tmux.Type("say hello");
  tmux.Keys({"Enter"});
  screenWait(tmux, "> say hello");
  tmux.Keys({"Escape"});
  screenWait(tmux, "│  │ Console");

  // A schedule through the form: stop the server every day at 04:30.
  tmux.Keys({"4"});
  screenWait(tmux, "│  │ Schedules");
  tmux.Keys({"a"});
  screenWait(tmux, "Add schedule  step 1 of 4");
  tmux.Type("Nightly stop");
  tmux.Keys({"Enter"});
  screenWait(tmux, "> Start server");
  tmux.Keys({"Down", "Enter"});
  screenWait(tmux, "> Once");
  tmux.Keys({"Down"});
  screenWait(tmux, "> Every day");
  tmux.Keys({"Enter"});
  screenWait(tmux, "Time of day (HH:MM)");
  tmux.Type("04:30");
  tmux.Keys({"Enter"});
  // "Schedule saved." shows until the list's reload: the row tells.
  screenWait(tmux, "Nightly stop            Stop server  daily 04:30");

  // A cloud backup through the stand-in storage.
  tmux.Keys({"7"});
  screenWait(tmux, "│  │ Backups");
  tmux.Keys({"a"});
  screenWait(tmux, "Where should this backup go?");
  tmux.Keys({"Down", "Enter"});
  // The upload confirmed, the list shows it.
  screenWait(tmux, "cloud  Demo-World-", 60s);

  // server.properties edited and saved; its line ends stay CR LF.
  tmux.Keys({"2"});
  screenWait(tmux, "│  │ File manager");
  screenWait(tmux, "file server.properties");
  for (int i = 0; i < 10 && !tmux.WaitFor("> file server.properties", nullptr, 1s); ++i) {
    tmux.Keys({"Down"});
  }
  screenWait(tmux, "> file server.properties");
  tmux.Keys({"Enter"});
  screenWait(tmux, "Ln 1/3   Col 1");
  screenWait(tmux, "   1 motd=Demo");
  tmux.Keys({"End"});
  tmux.Type(" edited");
  screenWait(tmux, "● modified");
  tmux.Keys({"C-s"});
  screenWait(tmux, "Saved.");
  EXPECT_TRUE(kv::testing::WaitUntil([&] {
    return kv::testing::ReadAll(folder + "/server.properties") ==
           "motd=Demo edited\r\nmax-players=8\r\n";
  })) << kv::testing::ReadAll(folder + "/server.properties");
  // Back on a fresh server screen, in the file's folder.
  tmux.Keys({"Escape"});
  screenWait(tmux, "│  │ File manager");
  screenWait(tmux, "file server.properties                    33 B");

  tmux.Keys({"q"});
  screenWait(tmux, "Demo World");
  tmux.Keys({"C-c"});
}

}  // namespace
}  // namespace kv::tui
