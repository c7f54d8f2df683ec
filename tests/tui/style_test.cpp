#include "tui/style/style.h"

#include <gtest/gtest.h>

#include <string>

#include "tui/style/safe.h"
#include "tui/style/text.h"
#include "tui_support.h"

namespace kv::tui {
namespace {

using testing::Cells;
using testing::Plain;

TEST(Text, WidthCountsCellsNotBytes) {
  const struct {
    const char* text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"日本", 4},  // wide characters
      {"🇬🇧", 2},    // a flag: two regional indicators
      {"🇬🇧 English", 10},
      {"e\xcc\x81", 1},  // e with a combining acute accent
      {"❤️", 2},     // emoji presentation selector
      {"👍", 2},
      {"•─╭█", 4},
      {"\x1b[1;38;2;1;2;3mab\x1b[0m", 2},               // escape sequences count nothing
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},  // OSC with ST
      {"a\nbcd\nef", 3},                                // the widest line
      // As terminals measure (the C library's table, tmux): a spacing vowel sign takes a cell
      // of its own, a nonspacing one (U+0947) and the virama none.
      {"को", 2},
      {"ा", 1},
      {"हिन्दी", 5},
      {"नमस्ते", 4},
      {"सर्वर शुरू हो रहा है", 16},
      {"مرحبا", 5},
      {"مَرْحَبًا", 5},  // Arabic vowel marks are nonspacing
      {"サーバーを起動", 14},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Width(c.text), c.width) << c.text;
  }
  // A cluster with its spacing mark is never cut in half.
  EXPECT_EQ(Strip(Truncate("को", 1)), "");
  EXPECT_EQ(Strip(Truncate("कोक", 2)), "को");
}

TEST(Text, TruncateKeepsWholeCharactersAndEscapes) {
  const struct {
    const char* line;
    int width;
    const char* plain;
  } cases[] = {
      {"abcdef", 3, "abc"}, {"abc", 5, "abc"},
      {"日本語", 3, "日"},  // the second character would straddle the edge
      {"🇬🇧x", 1, ""},       {"\x1b[1mabc\x1b[0m", 2, "ab"},
  };
  for (const auto& c : cases) {
    std::string cut = Truncate(c.line, c.width);
    EXPECT_EQ(Strip(cut), c.plain) << c.line;
    EXPECT_LE(Width(cut), c.width);
  }
  // A cut styled line ends with a reset, so its style does not leak into what follows.
  EXPECT_TRUE(Truncate("\x1b[1mabc", 2).ends_with("\x1b[0m"));
}

TEST(Text, WrapBreaksAtSpacesThenInsideLongWords) {
  EXPECT_EQ(Wrap("the quick brown fox", 10), "the quick\nbrown fox");
  EXPECT_EQ(Wrap("abcdefghij", 4), "abcd\nefgh\nij");
  EXPECT_EQ(Wrap("short\nlines stay", 20), "short\nlines stay");
  EXPECT_EQ(Wrap("日本語テキスト", 5), "日本\n語テ\nキス\nト");
}

TEST(Text, JoinAndPlace) {
  EXPECT_EQ(JoinVertical(Pos::Center, {"abcd", "ab", "abc"}), "abcd\n ab \nabc ");
  EXPECT_EQ(JoinVertical(Pos::Start, {"a\nbbb", "cc"}), "a  \nbbb\ncc ");
  EXPECT_EQ(JoinHorizontal(Pos::Start, {"a\nbb", "x"}), "a x\nbb");
  EXPECT_EQ(JoinHorizontal(Pos::End, {"a\nbb", "x"}), "a \nbbx");
  // The block moves as one; the area is filled.
  EXPECT_EQ(Place(6, 4, Pos::Center, Pos::Center, "ab\nc"), "      \n  ab  \n  c   \n      ");
  // A block larger than the area keeps its size.
  EXPECT_EQ(Place(2, 1, Pos::Center, Pos::Center, "abcd\nef"), "abcd\nef  ");
}

TEST(Style, ColoursAndBoldReachEveryCellOfEveryLine) {
  Style s = Style().Foreground(Hex("#EF4444")).Background(Hex("#0A0A0A")).Bold();
  auto cells = Cells(s.Render("ab\nc"));
  for (auto [x, y] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {  // "c" is padded to the block
    SCOPED_TRACE(::testing::Message() << x << "," << y);
    EXPECT_TRUE(cells.At(x, y).bold);
    EXPECT_EQ(cells.At(x, y).fg, Hex("#EF4444"));
    EXPECT_EQ(cells.At(x, y).bg, Hex("#0A0A0A"));
  }
}

TEST(Style, OuterStyleGoesOnAfterAnInnerStyledPart) {
  Style inner = Style().Foreground(Hex("#22C55E"));
  Style outer = Style().Background(Hex("#2563EB")).Bold();
  auto cells = Cells(outer.Render("a" + inner.Render("b") + "c"));
  EXPECT_EQ(cells.At(1, 0).fg, Hex("#22C55E"));
  EXPECT_EQ(cells.At(2, 0).bg, Hex("#2563EB"));
  EXPECT_TRUE(cells.At(2, 0).bold);
  EXPECT_FALSE(cells.At(2, 0).fg.has_value());
}

TEST(Style, PaddingBorderWidthAndAlignment) {
  Style box = Style().WithBorder(RoundedBorder(), Hex("#262626")).Padding(1, 2);
  EXPECT_EQ(Plain(box.Render("hi\nthere")),
            "╭─────────╮\n"
            "│         │\n"
            "│  hi     │\n"
            "│  there  │\n"
            "│         │\n"
            "╰─────────╯");
  auto cells = Cells(box.Render("hi"));
  EXPECT_EQ(cells.At(0, 0).fg, Hex("#262626"));
  EXPECT_FALSE(cells.At(3, 2).fg.has_value());

  // Width is inside the border with the padding; longer text wraps, lines are centred.
  Style card = Style().WithBorder(RoundedBorder()).Padding(0, 1).Width(10).Align(Pos::Center);
  EXPECT_EQ(Plain(card.Render("one two three")),
            "╭──────────╮\n"
            "│ one two  │\n"
            "│  three   │\n"
            "╰──────────╯");

  // Only the sides asked for.
  Style under = Style().WithBorder(NormalBorder(), std::nullopt, false, false, true, false);
  EXPECT_EQ(Plain(under.Render("ab")), "ab\n──");

  // The background covers the padding.
  auto nav = Cells(Style().Background(Hex("#2563EB")).Padding(0, 1).Render("x"));
  EXPECT_EQ(nav.At(0, 0).bg, Hex("#2563EB"));
  EXPECT_EQ(nav.At(2, 0).bg, Hex("#2563EB"));
}

TEST(Style, ColorParsing) {
  EXPECT_EQ(Color::Parse("#3b82F6"), (Color{0x3B, 0x82, 0xF6}));
  EXPECT_EQ(Color::Parse("#3B82F6")->Hex(), "#3B82F6");
  for (const char* bad : {"", "3B82F6", "#3B82F", "#3B82F6A", "#GGGGGG"}) {
    EXPECT_FALSE(Color::Parse(bad).has_value()) << bad;
  }
}

// What a hostile server name, console line or reply may hold, and what is left of it.
TEST(SafeText, OutsideTextCannotDriveTheTerminal) {
  const struct {
    const char* name;
    std::string in;
    std::string text;  // SafeText
    std::string line;  // SafeLine
  } cases[] = {
      {"plain text stays", "Demo World 日本 🇬🇧", "Demo World 日本 🇬🇧", "Demo World 日本 🇬🇧"},
      {"clear screen and home", "a\x1b[2J\x1b[Hb", "ab", "ab"},
      {"colours from outside go too", "\x1b[31;1mred\x1b[0m", "red", "red"},
      {"window title, ended by BEL", "x\x1b]0;pwned\ay", "xy", "xy"},
      {"window title, ended by ST", "x\x1b]2;pwned\x1b\\y", "xy", "xy"},
      {"hyperlink", "\x1b]8;;file:///etc\x1b\\link\x1b]8;;\x1b\\", "link", "link"},
      {"device control string", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab", "ab"},
      {"charset switch and reset",
       "a\x1b(0b\x1b"
       "c",
       "ab", "ab"},
      {"8-bit CSI",
       "a\xc2\x9b"
       "2Jb",
       "ab", "ab"},
      {"8-bit OSC ended by 8-bit ST",
       "a\xc2\x9d"
       "0;t\xc2\x9c"
       "b",
       "ab", "ab"},
      {"other C1 controls",
       "a\xc2\x85\xc2\x8d"
       "b",
       "ab", "ab"},
      {"C0 controls and DEL",
       std::string("a\0b\a\b\x7f"
                   "c\x0e",
                   9),
       "abc", "abc"},
      {"tab, CR and line breaks", "a\tb\r\nc\rd", "a    b\ncd", "a    b cd"},
      {"Unicode line separator",
       "a\xe2\x80\xa8"
       "b",
       "a\nb", "a b"},
      {"reordering marks",
       "abc\xe2\x80\xae"
       "def\xe2\x81\xa6"
       "g",
       "abcdefg", "abcdefg"},
      {"invalid UTF-8",
       "a\xff\xfe"
       "b\x9b"
       "c",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c"},
      {"a sequence cut off at the end", "ab\x1b[31", "ab", "ab"},
      {"an unended title swallows the rest", "ab\x1b]0;title", "ab", "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeText(c.in), c.text) << c.name;
    EXPECT_EQ(SafeLine(c.in), c.line) << c.name;
    EXPECT_EQ(SafeText(c.in).find('\x1b'), std::string::npos) << c.name;
  }
}

TEST(SafeText, ScreenKeepsTheProgramsColoursOnly) {
  const std::string styled = Style().Bold().Foreground(Hex("#22C55E")).Render("ok");
  EXPECT_EQ(ScreenSafe(styled), styled);
  EXPECT_EQ(ScreenSafe("a\x1b[2Jb\x1b]0;t\a\x1b[?1049lc\tz"), "abcz");
  EXPECT_EQ(ScreenSafe("one\ntwo"), "one\ntwo");
}

}  // namespace
}  // namespace kv::tui
