// The real program in a real terminal (tmux) in Hindi, Japanese and Arabic: the server list and
// the server screen, at two sizes and after a resize, with no line wider than the window and
// none piled on another (one header, one version, the boxes' right edges in one column), as
// tmux measures the characters: Devanagari's spacing vowel signs take a cell of their own.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/version.h"
#include "localization/localization.h"
#include "platform/terminal.h"
#include "stand_in.h"
#include "support/build_paths.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "tmux.h"
#include "tui/style/text.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;

// The screen once it shows `marker` and has stopped changing.
std::string steadyOn(const testing::Tmux& tmux, const std::string& marker) {
  std::string screen;
  EXPECT_TRUE(tmux.WaitFor(marker, &screen)) << "waiting for " << marker << " on:\n" << screen;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    std::string again = tmux.Capture();
    if (again == screen) break;
    screen = again;
  }
  return screen;
}

// The cells tmux gives a line: each character's from the C library's table, which tmux uses
// (zero-width characters join the one before), measured apart from the program's own widths.
int tmuxCells(const std::string& line) {
  int cells = 0;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(line.data());
  for (utf8proc_ssize_t i = 0, n = static_cast<utf8proc_ssize_t>(line.size()); i < n;) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
    if (len <= 0) {
      ++cells;
      ++i;
      continue;
    }
    cells += platform::CharCells(static_cast<char32_t>(cp)).value_or(1);
    i += len;
  }
  return cells;
}

size_t count(const std::string& screen, const std::string& text) {
  size_t n = 0;
  for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
  return n;
}

// Nothing overruns or piles up: as many lines as rows, none wider than the window, the header
// once on the first line, and each run of box lines ending in one column.
void expectLaidOut(const std::string& screen, int cols, int rows, const std::string& code) {
  SCOPED_TRACE(code + " at " + std::to_string(cols) + "x" + std::to_string(rows));
  const auto lines = Lines(screen);
  EXPECT_EQ(static_cast<int>(lines.size()), rows) << screen;
  for (const auto& line : lines) EXPECT_LE(tmuxCells(line), cols) << line << "\non:\n" << screen;
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("Kestrova"), std::string::npos) << screen;
  EXPECT_EQ(count(screen, "v" + std::string(kVersion)), 1u) << screen;
  // A box drawn alone on its rows: from its top corner to its bottom one, every line ends in
  // the column of its right edge.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].ends_with("╮")) continue;
    const int edge = tmuxCells(lines[i]);
    for (size_t j = i + 1; j < lines.size(); ++j) {
      const std::string& l = lines[j];
      if (!l.ends_with("│") && !l.ends_with("╯")) break;
      EXPECT_EQ(tmuxCells(l), edge) << "line " << j << ": " << l << "\non:\n" << screen;
      if (l.ends_with("╯")) break;
    }
  }
}

TEST(TuiScriptsEndToEnd, HindiJapaneseAndArabicScreensLineUp) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  const struct {
    const char* code;
    const char* console;  // the server screen's first section, as its menu shows it
    const char* crumb;    // the server screen's header, as it is seen
  } languages[] = {{"hi", "कंसोल", "/ Demo World"},
                   {"ja", "コンソール", "/ Demo World"},
                   {"ar", nullptr, "Demo World /"}};
  for (const auto& lang : languages) {
    kv::testing::TempConfig dir;
    testing::Devcloud cloud(dir.Root(), "e2e-pass-12");
    ASSERT_FALSE(cloud.Var("APPDATA").empty());
    // Chosen before: servers open in this program, in the language.
    const std::string prefs_path = cloud.Var("APPDATA") + "/kestrova/prefs.json";
    base::Json prefs = base::Json::object();
    if (std::filesystem::exists(prefs_path)) {
      prefs = base::Json::parse(kv::testing::ReadAll(prefs_path));
    }
    prefs["ui_pref"] = "cli";
    prefs["ui_language"] = lang.code;
    kv::testing::WriteAll(prefs_path, prefs.dump());

    testing::Tmux tmux(100, 30, testing::RunScript(dir.Root(), cloud));
    std::string screen = steadyOn(tmux, "Demo World");
    expectLaidOut(screen, 100, 30, lang.code);

    // The server screen, every section; then smaller, and back.
    tmux.Keys({"Enter"});
    screen = steadyOn(tmux, lang.crumb);
    expectLaidOut(screen, 100, 30, lang.code);
    if (lang.console != nullptr) {
      EXPECT_NE(screen.find(lang.console), std::string::npos) << screen;
    }
    for (int section = 2; section <= 8; ++section) {
      tmux.Keys({std::to_string(section)});
      std::this_thread::sleep_for(300ms);
      expectLaidOut(steadyOn(tmux, lang.crumb), 100, 30, lang.code);
    }
    tmux.Run({"resize-window", "-x", "80", "-y", "24"});
    std::this_thread::sleep_for(300ms);
    expectLaidOut(steadyOn(tmux, lang.crumb), 80, 24, lang.code);
    tmux.Keys({"1"});
    std::this_thread::sleep_for(300ms);
    expectLaidOut(steadyOn(tmux, lang.crumb), 80, 24, lang.code);
    tmux.Run({"resize-window", "-x", "130", "-y", "40"});
    std::this_thread::sleep_for(300ms);
    expectLaidOut(steadyOn(tmux, lang.crumb), 130, 40, lang.code);
    tmux.Keys({"C-c"});
    steadyOn(tmux, "exit=");
  }
}

// At 80×24, in every language: the server screen shows its sections (all eight, in a row that
// wraps) and the settings show their actions, with nothing past the window's edges.
TEST(TuiScriptsEndToEnd, TheMenuAndTheSettingsFitAn80By24TerminalInEveryLanguage) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  testing::Devcloud cloud(dir.Root(), "e2e-pass-13");
  ASSERT_FALSE(cloud.Var("APPDATA").empty());
  const std::string prefs_path = cloud.Var("APPDATA") + "/kestrova/prefs.json";
  const char* const sections[] = {"Console", "Files",    "Plugins", "Schedules",
                                  "Users",   "Webhooks", "Backups", "Settings"};
  for (const auto& lang : localization::Languages()) {
    SCOPED_TRACE(lang.code);
    base::Json prefs = base::Json::object();
    if (std::filesystem::exists(prefs_path)) {
      prefs = base::Json::parse(kv::testing::ReadAll(prefs_path));
    }
    prefs["ui_pref"] = "cli";
    prefs["ui_language"] = lang.code;
    kv::testing::WriteAll(prefs_path, prefs.dump());
    // Right-to-left lines are seen in another order than they are written.
    const bool ltr = lang.direction != "rtl";
    auto seen = [&](const std::string& screen, const std::string& english) {
      if (!ltr) return;
      const std::string text = localization::Translate(english, lang.code);
      EXPECT_NE(screen.find(text), std::string::npos) << text << " on:\n" << screen;
    };

    testing::Tmux tmux(80, 24, testing::RunScript(dir.Root(), cloud));
    steadyOn(tmux, "Demo World");
    tmux.Keys({"Enter"});
    const std::string crumb = ltr ? "/ Demo World" : "Demo World /";
    std::string screen = steadyOn(tmux, crumb);
    expectLaidOut(screen, 80, 24, lang.code);
    for (int i = 0; i < 8; ++i) {
      if (ltr) {
        const std::string item =
            std::to_string(i + 1) + " " + localization::Translate(sections[i], lang.code);
        EXPECT_NE(screen.find(item), std::string::npos) << item << " on:\n" << screen;
      }
    }
    seen(screen, "Controls");
    tmux.Keys({"8"});
    std::this_thread::sleep_for(300ms);
    screen = steadyOn(tmux, crumb);
    expectLaidOut(screen, 80, 24, lang.code);
    seen(screen, "u  Update Server");
    seen(screen, "X  Delete Server");
    EXPECT_NE(screen.find(ltr ? "8 " : " 8"), std::string::npos) << screen;
    tmux.Keys({"C-c"});
    steadyOn(tmux, "exit=");
  }
}

}  // namespace
}  // namespace kv::tui
