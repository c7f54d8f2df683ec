#include "tui/style/bidi.h"

#include <gtest/gtest.h>

#include <string>

#include "tui/style/style.h"
#include "tui/style/text.h"
#include "tui/term/renderer.h"
#include "tui_support.h"

namespace kv::tui {
namespace {

TEST(VisualLine, LinesWithoutRightToLeftTextStayAsTheyAre) {
  for (const char* line : {"", "plain", "\x1b[1mbold\x1b[0m  日本語", "Café 12 (x)", "한국어 ✱"}) {
    EXPECT_EQ(VisualLine(line), line);
  }
}

TEST(VisualLine, RightToLeftStretchesAreTurnedAround) {
  const struct {
    const char* name;
    const char* logical;
    const char* seen;
  } cases[] = {
      {"inside left-to-right text", "abc שלום def", "abc םולש def"},
      {"numbers keep their order", "שלום 123 עולם", "םלוע 123 םולש"},
      {"a percent sign stays with its number", "ש 45% ש", "ש 45% ש"},
      {"a separator between digits is part of the number", "ש 1,000 ש", "ש 1,000 ש"},
      {"brackets inside are mirrored", "א (ב) ג", "ג (ב) א"},
      {"brackets around a whole field pair up", "(שלום)", "(םולש)"},
      {"a right-to-left field ends on its left, full stop and all", "שלום.", ".םולש"},
      {"left-to-right words in a right-to-left field keep their order", "שלום abc def",
       "abc def םולש"},
      {"a number that starts a right-to-left field stands on its right", "12 שלום", "םולש 12"},
      {"a bracket pair at the end of a right-to-left field stays one", "אב (גד)", "(דג) בא"},
      {"a bracket pair follows the right-to-left text before it", "x אב (גד)", "x (דג) בא"},
      {"a bracket pair with left-to-right text inside stays whole", "אב (abc)", "(abc) בא"},
      {"each field reads in its own direction", "אב.  ab.", ".בא  ab."},
      {"blanks around a field stay where they are", "│ שלום. │", "│ .םולש │"},
      {"a marker before a field stays before it", "> שלום.", "> .םולש"},
      {"so does a bullet, a key or a dash", "● אב   ↵ גד   - דה", "● בא   ↵ דג   - הד"},
      {"a quotation mark is no marker", "« שלום »", "« םולש »"},
      {"blanks at the end stay at the end", "שלום  ", "םולש  "},
      {"two stretches apart", "אב / גד", "דג / בא"},
      {"numbers after left-to-right text stay there", "v2 אב", "v2 בא"},
      {"columns stay in their places", "#  אב   גד  12", "#  בא   דג  12"},
      {"a frame keeps its content apart", "│ אב │ גד │", "│ בא │ דג │"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VisualLine(c.logical), c.seen);
  }
}

TEST(VisualLine, ArabicLettersTakeTheirJoinedForms) {
  // بيت: initial beh, medial yeh, final teh.
  EXPECT_EQ(VisualLine("بيت"), "\uFE96\uFEF4\uFE91");
  // سلام: initial sin, then lam and alef as their ligature in its final form, and an isolated
  // mim (alef joins nothing after it); the cell the ligature frees is a blank after the word.
  EXPECT_EQ(VisualLine("سلام"), " \uFEE1\uFEFC\uFEB3");
  // لا alone, and lam with hamza-below alef after an alef, as in الإعدادات.
  EXPECT_EQ(VisualLine("لا"), " \uFEFB");
  EXPECT_EQ(VisualLine("الإ"), " \uFEF9\uFE8D");
  // The freed cell and the blank after the word are not a column gap: the words still swap.
  EXPECT_EQ(VisualLine("لا شيء"), VisualLine("شيء") + " " + VisualLine("لا"));
  std::string word = VisualLine("الإعدادات");
  EXPECT_EQ(word.find(' '), 0u) << word;
  EXPECT_EQ(word.find(' ', 1), std::string::npos) << word;
  // A lone letter and letters around a blank stay isolated or end their words.
  EXPECT_EQ(VisualLine("ب"), "\uFE8F");
  EXPECT_EQ(VisualLine("بب ب"), "\uFE8F \uFE90\uFE91");
}

TEST(VisualLine, CharactersKeepTheirColoursAndCells) {
  std::string red = Style().Foreground(Hex("#FF0000")).Render("שלום");
  std::string line = "ok " + red;
  std::string seen = VisualLine(line);
  EXPECT_EQ(Strip(seen), "ok םולש");
  EXPECT_NE(seen.find("םולש"), std::string::npos);
  EXPECT_LT(seen.find("\x1b[38;2;255;0;0m"), seen.find("םולש"));
  EXPECT_LT(seen.find("ok "), seen.find("\x1b[38;2;255;0;0m"));
  // The colour ends with the word.
  EXPECT_TRUE(seen.ends_with("םולש\x1b[0m")) << seen;

  // A coloured word that goes to the other end of its field takes its colour along.
  seen = VisualLine(red + " ok");
  EXPECT_EQ(Strip(seen), "ok םולש");
  EXPECT_TRUE(seen.starts_with("ok \x1b[0m\x1b[38;2;255;0;0mםולש")) << seen;

  for (const char* text : {"الخوادم  /  الإعدادات", "Kestrova  /  الخوادم", "● يعمل  12:30",
                           "لا شيء (الكل)", "🇸🇦 العربية (السعودية)"}) {
    EXPECT_EQ(Width(VisualLine(text)), Width(text)) << text;
  }
}

TEST(VisualLine, TheRendererSendsLinesInTheOrderTheyAreSeen) {
  Renderer r;
  r.Resize(20, 2);
  testing::VirtualScreen screen(20, 2);
  screen.Apply(r.Render("ab שלום\nplain"));
  EXPECT_EQ(screen.Text(), "ab םולש\nplain");
}

}  // namespace
}  // namespace kv::tui
