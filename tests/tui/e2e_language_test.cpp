// The real program in a real terminal (tmux) against the stand-in cloud: the language picker
// of the settings switches the interface to German and then to Japanese, the server list and
// the settings follow, and the frame keeps its shape with characters two cells wide and the
// settings' values in one column; in Arabic the lines arrive in the order they are seen.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "localization/localization.h"
#include "stand_in.h"
#include "support/build_paths.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "tmux.h"
#include "tui/style/bidi.h"
#include "tui/style/text.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;

constexpr int kCols = 120;

// The screen once it shows `marker` and has stopped changing.
std::string settledOn(const testing::Tmux& tmux, const std::string& marker) {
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

// The frame's shape: no line wider than the window, and the header (crumbs on the left, the
// version on the right) ends in the same column as the rule under it. A wide character
// counted as one cell would push the version out past the rule.
void expectFrameIntact(const std::string& screen) {
  const std::string version = "v" + std::string(kVersion);
  auto lines = Lines(screen);
  for (const auto& line : lines) EXPECT_LE(Width(line), kCols) << line;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto at = lines[i].find(version);
    if (at == std::string::npos) continue;
    const std::string& rule = lines[i + 1];
    ASSERT_TRUE(rule.ends_with("─")) << screen;
    EXPECT_EQ(Width(lines[i].substr(0, at + version.size())), Width(rule)) << screen;
    return;
  }
  ADD_FAILURE() << "no header line on:\n" << screen;
}

// Rows of a label, blanks and a value: the values stand in one column, as the terminal shows
// them. `labels` in the order they are read.
void expectValuesInOneColumn(const std::string& screen, const std::vector<std::string>& labels) {
  std::set<int> columns;
  for (const auto& text : labels) {
    const std::string label = VisualLine(text) + "  ";
    bool found = false;
    for (const auto& line : Lines(screen)) {
      const size_t at = line.find(label);
      if (at == std::string::npos) continue;
      columns.insert(Width(line.substr(0, line.find_first_not_of(' ', at + label.size()))));
      found = true;
      break;
    }
    EXPECT_TRUE(found) << label << " on:\n" << screen;
  }
  EXPECT_EQ(columns.size(), 1u) << screen;
}

// The global settings' rows in the language `code`.
void expectSettingsValuesInOneColumn(const std::string& screen, std::string_view code) {
  const char* rows[] = {"UI preference     {value1}{value2}{value3}", "MySQL port        {value1}",
                        "MySQL tunnel      {value1}", "Web Panel tunnel  {value1}",
                        "Web panel         port {port}"};
  std::vector<std::string> labels;
  for (const char* row : rows) {
    const std::string text = localization::Translate(row, code);
    labels.push_back(text.substr(0, text.find("  ")));
  }
  expectValuesInOneColumn(screen, labels);
}

// Back on the list after a change of language: its first frame (the one that shows `marker`)
// holds the rows it had, relabelled, while it reads the servers again (the stand-in answers
// after 0.7 s), not its loading line.
void expectRowsAtOnce(const testing::Tmux& tmux, const std::string& marker, std::string_view code) {
  std::string screen;
  ASSERT_TRUE(tmux.WaitFor(marker, &screen)) << "waiting for " << marker << " on:\n" << screen;
  EXPECT_NE(screen.find("Demo World"), std::string::npos) << screen;
  EXPECT_EQ(screen.find(localization::Translate("loading...", code)), std::string::npos) << screen;
}

void expectAll(const std::string& screen, std::initializer_list<const char*> texts) {
  for (const char* t : texts)
    EXPECT_NE(screen.find(t), std::string::npos) << t << " on:\n" << screen;
}

TEST(TuiLanguageEndToEnd, PickerSwitchesToGermanJapaneseAndArabic) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  testing::Devcloud cloud(dir.Root(), "e2e-pass-3", {"--list-ms", "700"});
  ASSERT_FALSE(cloud.Var("APPDATA").empty());
  const std::string script = testing::RunScript(dir.Root(), cloud);
  testing::Tmux tmux(kCols, 40, script);

  settledOn(tmux, "Welcome to Kestrova");
  tmux.Keys({"Down", "Down", "Down", "Enter"});
  settledOn(tmux, "Demo World");

  // Settings, the language row, and German (fourth in the catalogue).
  tmux.Keys({"g"});
  settledOn(tmux, "Language  🇬🇧 English (United Kingdom)");
  tmux.Keys({"Down", "Enter"});
  settledOn(tmux, "Deutsch (Deutschland)");
  tmux.Keys({"Down", "Down", "Down", "Enter"});
  std::string screen = settledOn(tmux, "Sprache  🇩🇪 Deutsch (Deutschland)");
  expectAll(screen, {"Server / Einstellungen", "Allgemein · Einstellungen", "auswählen", "zurück"});
  expectFrameIntact(screen);
  expectSettingsValuesInOneColumn(screen, "de");

  tmux.Keys({"Escape"});
  expectRowsAtOnce(tmux, "navigieren", "de");
  screen = settledOn(tmux, "Demo World");
  expectAll(screen, {"Demo World", "Server", "beenden", "abmelden", "aktualisieren"});
  EXPECT_EQ(screen.find("navigate"), std::string::npos) << screen;
  expectFrameIntact(screen);

  // Again, now to Japanese: the picker starts on German, Japanese is seven further down.
  tmux.Keys({"g"});
  settledOn(tmux, "Sprache");
  tmux.Keys({"Up", "Down", "Enter"});
  settledOn(tmux, "日本語（日本）");
  tmux.Keys({"Down", "Down", "Down", "Down", "Down", "Down", "Down", "Enter"});
  screen = settledOn(tmux, "言語  🇯🇵 日本語（日本）");
  expectAll(screen, {"サーバー / 設定", "一般 · 設定", "選択", "戻る"});
  expectFrameIntact(screen);
  expectSettingsValuesInOneColumn(screen, "ja");

  tmux.Keys({"Escape"});
  expectRowsAtOnce(tmux, "移動", "ja");
  screen = settledOn(tmux, "Demo World");
  expectAll(screen, {"Demo World", "サーバー", "終了", "ログアウト", "更新"});
  expectFrameIntact(screen);

  // The create wizard's form, whose Minecraft labels are longer in Japanese than in English
  // (the chosen row, Game, is drawn highlighted and indented).
  tmux.Keys({"n"});
  screen = settledOn(tmux, "サーバーを作成");
  std::vector<std::string> labels;
  for (const char* l :
       {"Name", "Installation path", "Modpack", "Minecraft loader", "Minecraft version"}) {
    labels.push_back(localization::Translate(l, "ja"));
  }
  expectValuesInOneColumn(screen, labels);
  expectFrameIntact(screen);
  tmux.Keys({"Escape"});
  screen = settledOn(tmux, "移動");

  // Arabic: sent in the order it is seen, letters joined, the frame unchanged.
  tmux.Keys({"g"});
  settledOn(tmux, "言語");
  tmux.Keys({"Up", "Down", "Enter"});
  settledOn(tmux, "Deutsch (Deutschland)");
  tmux.Keys({"Down", "Down", "Down", "Down", "Enter"});
  screen = settledOn(tmux, VisualLine("الإعدادات"));
  EXPECT_EQ(screen.find("الإعدادات"), std::string::npos) << screen;
  expectFrameIntact(screen);
  // The chosen row keeps its marker on the left, and the language's name its country in one
  // pair of brackets after the flag.
  EXPECT_NE(screen.find("> " + VisualLine("اللغة") + "  🇸🇦 ("), std::string::npos) << screen;
  expectSettingsValuesInOneColumn(screen, "ar");
  tmux.Keys({"Escape"});
  settledOn(tmux, VisualLine("خروج"));
  screen = settledOn(tmux, "Demo World");
  expectAll(screen, {"Demo World"});
  expectFrameIntact(screen);

  tmux.Keys({"C-c"});
  settledOn(tmux, "exit=0");
}

}  // namespace
}  // namespace kv::tui
