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
      {"brackets at the edges belong to the left-to-right line", "(שלום)", "(םולש)"},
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
  // سلام: initial sin, medial lam, final alef, isolated mim (alef joins nothing after it).
  EXPECT_EQ(VisualLine("سلام"), "\uFEE1\uFE8E\uFEE0\uFEB3");
  // A lone letter and letters around a blank stay isolated or end their words.
  EXPECT_EQ(VisualLine("ب"), "\uFE8F");
  EXPECT_EQ(VisualLine("بب ب"), "\uFE8F \uFE90\uFE91");
}

TEST(VisualLine, CharactersKeepTheirColoursAndCells) {
  std::string red = Style().Foreground(Hex("#FF0000")).Render("שלום");
  std::string line = red + " ok";
  std::string seen = VisualLine(line);
  EXPECT_EQ(Strip(seen), "םולש ok");
  EXPECT_NE(seen.find("םולש"), std::string::npos);
  EXPECT_LT(seen.find("\x1b[38;2;255;0;0m"), seen.find("םולש"));
  EXPECT_GT(seen.find(" ok"), seen.find("םולש"));
  // The colour ends before the plain text.
  EXPECT_NE(seen.find("\x1b[0m ok"), std::string::npos);

  for (const char* text : {"الخوادم  /  الإعدادات", "Kestrova  /  الخوادم", "● يعمل  12:30"}) {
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
