// The real program in a real terminal (tmux) against the stand-in cloud: the server screen
// opened from the list, its sections by digit and Tab, the server started and stopped, a console
// command, the name and the port changed through the prompts, keys answered while the server
// floods its console, a resize, and back to the list.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/strings.h"
#include "stand_in.h"
#include "support/build_paths.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "tmux.h"
#include "tui/style/text.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServerE2EPassword = "e2e-pass-3";

std::string serverWait(const testing::Tmux& tmux, const std::string& text,
                       std::chrono::milliseconds limit = 20s) {
  std::string screen;
  EXPECT_TRUE(tmux.WaitFor(text, &screen, limit)) << "waiting for " << text << " on:\n" << screen;
  return screen;
}

// The screen's line that holds `text`, "" when none does.
std::string lineWith(const std::string& screen, const std::string& text) {
  for (const auto& line : Lines(screen)) {
    if (line.find(text) != std::string::npos) return line;
  }
  return "";
}

TEST(TuiServerEndToEnd, SectionsPowerPromptsFloodResizeAndBack) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  testing::Devcloud cloud(dir.Root(), kServerE2EPassword);
  ASSERT_FALSE(cloud.Var("APPDATA").empty());
  const std::string script = testing::RunScript(dir.Root(), cloud);
  testing::Tmux tmux(124, 40, script);

  // First run: servers open in this program; the list opens the server's screen.
  serverWait(tmux, "Welcome to Kestrova");
  tmux.Keys({"Down", "Down", "Right", "Down", "Enter"});
  serverWait(tmux, "Demo World");
  tmux.Keys({"Enter"});
  std::string screen = serverWait(tmux, "Console  ○ stopped");
  EXPECT_NE(screen.find("Kestrova  /  Servers / Demo World"), std::string::npos) << screen;
  // Side by side: the menu column and the console pane share the rows.
  EXPECT_NE(lineWith(screen, "│ Console  ○ stopped").find("│ Demo World"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("No output yet. Start the server or open the full console."),
            std::string::npos);

  // Every section by its digit, then by Tab and Shift+Tab.
  const char* const labels[] = {"File manager", "Plugins", "Schedules",      "Shared users",
                                "Webhooks",     "Backups", "Server settings"};
  for (int i = 0; i < 7; ++i) {
    tmux.Keys({std::to_string(i + 2)});
    // The pane's title is the section's label, right of the menu column.
    serverWait(tmux, std::string("│  │ ") + labels[i]);
  }
  tmux.Keys({"Tab"});
  serverWait(tmux, "│ Console  ○ stopped");
  tmux.Keys({"BTab"});
  serverWait(tmux, "│  │ Server settings");
  tmux.Keys({"BTab"});
  serverWait(tmux, "│  │ Backups");

  // Start, a console command and its echo.
  // Not "start complete.": the Backups section's load may land after it and clear the status
  // line, as every successful load does; the stop below waits for its status line.
  tmux.Keys({"1", "s"});
  serverWait(tmux, "[kestrova] Server started.");
  serverWait(tmux, "Server started. Type a command or stop.");
  serverWait(tmux, "Console  ● running");
  tmux.Keys({"m"});
  serverWait(tmux, "Send console command");
  tmux.Type("say hello");
  tmux.Keys({"Enter"});
  serverWait(tmux, "Command sent.");
  serverWait(tmux, "echo: say hello");

  // While the server floods its console, keys still answer.
  tmux.Keys({"m"});
  serverWait(tmux, "Send console command");
  tmux.Type("flood 200000");
  tmux.Keys({"Enter"});
  serverWait(tmux, "flood line");
  tmux.Keys({"8"});
  serverWait(tmux, "│  │ Server settings", 5s);
  tmux.Keys({"1"});
  serverWait(tmux, "│ Console  ● running", 5s);

  // The name and the port through their prompts.
  tmux.Keys({"8", "n"});
  serverWait(tmux, "Rename server");
  tmux.Keys({"C-u"});
  tmux.Type("Demo Renamed");
  tmux.Keys({"Enter"});
  serverWait(tmux, "Name saved.");
  serverWait(tmux, "Servers / Demo Renamed");
  tmux.Keys({"p"});
  serverWait(tmux, "Change port");
  tmux.Keys({"C-u"});
  tmux.Type("70000");
  tmux.Keys({"Enter"});
  serverWait(tmux, "! Port must be between 1 and 65535.");
  tmux.Keys({"C-u"});
  tmux.Type("7788");
  tmux.Keys({"Enter"});
  serverWait(tmux, "Port saved.");
  serverWait(tmux, "p  Port    7788");

  // Stop; then a smaller window stacks the menu over the pane.
  tmux.Keys({"1", "x"});
  serverWait(tmux, "stop complete.", 60s);
  serverWait(tmux, "Console  ○ stopped");
  tmux.Run({"resize-window", "-x", "100", "-y", "30"});
  // The wide screen holds the same words beside the menu, so the wait is for the stacked line
  // itself, not for the words.
  for (int i = 0; i < 200; ++i) {
    screen = tmux.Capture();
    if (lineWith(screen, "Console  ○ stopped").rfind("  │ Console", 0) == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(lineWith(screen, "Console  ○ stopped").rfind("  │ Console", 0), 0u) << screen;
  EXPECT_EQ(Lines(tmux.Capture()).size(), 30u);
  // At 80 by 24 the console's controls and an open prompt stay on screen, under the frame's
  // header.
  tmux.Run({"resize-window", "-x", "80", "-y", "24"});
  auto framed = [&](const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      screen = tmux.Capture();
      auto lines = Lines(screen);
      if (lines.size() == 24u && lines[0].find("Kestrova  /  Servers") != std::string::npos &&
          screen.find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  EXPECT_TRUE(framed("Ctrl-K kill  m send command")) << screen;
  tmux.Keys({"m"});
  EXPECT_TRUE(framed("Send console command")) << screen;
  EXPECT_NE(screen.find("│ Console  ○ stopped"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Ctrl-K kill  m send command"), std::string::npos) << screen;
  tmux.Keys({"Escape"});
  serverWait(tmux, "Canceled.");

  // Back to the list, which shows the new name.
  tmux.Keys({"q"});
  // The screen's own header names the server too: wait for the list's row.
  screen = serverWait(tmux, "1     Demo Renamed");
  EXPECT_NE(screen.find("1     Demo Renamed"), std::string::npos) << screen;
  tmux.Keys({"C-c"});
  EXPECT_NE(serverWait(tmux, "exit=").find("exit=0"), std::string::npos);
}

}  // namespace
}  // namespace kv::tui
