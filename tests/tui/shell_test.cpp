// The common frame, the palette, the UI texts and the logo.
#include "tui/shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/version.h"
#include "fakes.h"
#include "tui/localization_ui.h"
#include "tui/logo.h"
#include "tui_support.h"

namespace kv::tui {
namespace {

using testing::Cells;
using testing::Plain;

class ShellTest : public ::testing::Test {
 protected:
  std::string Frame(int width, int height, const AppShellParams& p) {
    return renderAppShell(svc_->Shell(), width, height, p);
  }
  AppShellParams Params(std::string body = "") {
    return AppShellParams{.styles = &styles_, .body = std::move(body)};
  }

  testing::TestServices fakes_;
  std::shared_ptr<const Services> svc_ = fakes_.Make();
  Styles styles_ = NewStyles();
};

TEST_F(ShellTest, LaysOutForTheWindowSize) {
  const struct {
    int width, height;
    int lines;       // frame height
    int body_lines;  // rows between the rules
    int cols;        // frame width: content width + 2 + 2
  } cases[] = {
      {39, 24, 24, 19, 80},  {40, 24, 24, 19, 40},   {120, 9, 10, 5, 120},
      {120, 10, 10, 5, 120}, {120, 30, 30, 25, 120},
  };
  std::string body;
  for (int i = 0; i < 40; ++i) body += "line " + std::to_string(i) + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    std::string frame = Frame(c.width, c.height, Params(body));
    auto lines = Lines(Plain(frame));
    ASSERT_EQ(static_cast<int>(lines.size()), c.lines);
    EXPECT_EQ(Width(frame), c.cols);
    EXPECT_EQ(lines[2], "  line 0");
    EXPECT_EQ(lines[1 + static_cast<size_t>(c.body_lines)],
              "  line " + std::to_string(c.body_lines - 1));
    EXPECT_TRUE(lines[static_cast<size_t>(c.lines) - 2].starts_with("  ──"));
  }
  // A short body is padded: the status line and the footer stay at the bottom.
  auto lines = Lines(Plain(Frame(80, 12, Params("one"))));
  EXPECT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[3], "");
}

TEST_F(ShellTest, HeaderShowsCrumbsBadgesUserAndVersion) {
  const std::string v = "v" + std::string(kVersion);
  api::User user{.email = "ana@example.com"};
  const struct {
    const char* name;
    std::vector<std::string> crumbs;
    const api::User* user;
    std::optional<UpdateInfo> cached;
    api::ConnState conn;
    std::string header;
  } cases[] = {
      {"bare",
       {},
       nullptr,
       std::nullopt,
       api::ConnOnline,
       "  Kestrova" + std::string(56, ' ') + "…  " + v},
      {"crumbs and user",
       {"Servers", "Demo"},
       &user,
       std::nullopt,
       api::ConnOnline,
       "  Kestrova  /  Servers / Demo" + std::string(23, ' ') + "ana@example.com  " + v},
      {"update available",
       {},
       &user,
       UpdateInfo{.latest = "3.40.0", .available = true},
       api::ConnOnline,
       "  Kestrova" + std::string(10, ' ') + " ⬇ Update available · v3.40.0   ana@example.com  " +
           v},
      {"update without a version",
       {},
       nullptr,
       UpdateInfo{.available = true},
       api::ConnOnline,
       "  Kestrova" + std::string(34, ' ') + " ⬇ Update available   …  " + v},
      {"required update has no badge",
       {},
       nullptr,
       UpdateInfo{.latest = "4.0", .available = true, .required = true},
       api::ConnOnline,
       "  Kestrova" + std::string(56, ' ') + "…  " + v},
      {"offline",
       {},
       nullptr,
       std::nullopt,
       api::ConnOffline,
       "  Kestrova" + std::string(43, ' ') + " ● OFFLINE   …  " + v},
      {"maintenance",
       {},
       nullptr,
       std::nullopt,
       api::ConnDegraded,
       "  Kestrova" + std::string(39, ' ') + " ● MAINTENANCE   …  " + v},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.cached = c.cached;
    fakes_.conn = c.conn;
    AppShellParams p = Params();
    p.crumbs = c.crumbs;
    p.user = c.user;
    std::string frame = Frame(80, 24, p);
    EXPECT_EQ(Lines(Plain(frame))[0], c.header);
  }
  // The last crumb stands out; the badges are coloured.
  fakes_.conn = api::ConnOffline;
  AppShellParams p = Params();
  p.crumbs = {"Servers", "Demo"};
  auto cells = Cells(Frame(80, 24, p));
  EXPECT_EQ(cells.At(15, 0).fg, Hex("#525252"));  // "Servers"
  EXPECT_EQ(cells.At(25, 0).fg, Hex("#60A5FA"));  // "Demo"
  EXPECT_TRUE(cells.At(25, 0).bold);
}

TEST_F(ShellTest, StatusLine) {
  const struct {
    const char* status;
    bool err;
    const char* line;
    std::optional<Color> color;
  } cases[] = {
      {"", false, "", std::nullopt},
      {"Saved.", false, "    Saved.", Hex("#22C55E")},
      {"disk full", true, "    ! disk full", Hex("#EF4444")},
  };
  for (const auto& c : cases) {
    AppShellParams p = Params();
    p.status = c.status;
    p.status_err = c.err;
    std::string frame = Frame(80, 12, p);
    EXPECT_EQ(Lines(Plain(frame))[9], c.line);
    if (c.color) {
      EXPECT_EQ(Cells(frame).At(4, 9).fg, c.color);
    }
  }
}

TEST_F(ShellTest, FooterStopsAtTheFirstHintThatDoesNotFit) {
  const std::vector<Hint> hints = {
      {"↑/↓", "navigate"}, {"Enter", "open"}, {"x", "a long label"}, {"q", "quit"}};
  const struct {
    int width;
    const char* footer;
  } cases[] = {
      {80, "  ↑/↓ navigate   Enter open   x a long label   q quit"},
      // "x a long label" does not fit: "q quit" would, but comes after it.
      {40, "  ↑/↓ navigate   Enter open"},
      {14, "  ↑/↓ navigate"},
      {13, " "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Strip(buildFooter(*fakes_.locale, hints, c.width, styles_)), c.footer) << c.width;
  }
  EXPECT_EQ(buildFooter(*fakes_.locale, {}, 80, styles_), " ");
  // A hint for Ctrl-K, in any letter case, shows its key in bold red.
  for (const char* key : {"Ctrl-K", "ctrl-k"}) {
    auto cells = Cells(buildFooter(*fakes_.locale, {{key, "kill"}}, 80, styles_));
    EXPECT_EQ(cells.At(2, 0).fg, Hex("#EF4444"));
    EXPECT_TRUE(cells.At(2, 0).bold);
  }
  EXPECT_EQ(Cells(buildFooter(*fakes_.locale, {{"q", "quit"}}, 80, styles_)).At(2, 0).fg,
            Hex("#3B82F6"));
}

TEST_F(ShellTest, AlignSidesKeepsTwoBlanks) {
  EXPECT_EQ(alignSides("ab", "cd", 10), "ab      cd");
  EXPECT_EQ(alignSides("abcd", "efgh", 6), "abcd  efgh");
}

TEST(UIText, TranslatesKeepingTheBlanksAround) {
  testing::FakeLocale loc;
  ASSERT_TRUE(loc.Set("de", false));
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Servers", "Server"},
      {"  Servers ", "  Server "},
      {"   ", "   "},
      {"", ""},
      {"Not in the catalogue", "Not in the catalogue"},
  };
  for (const auto& c : cases) EXPECT_EQ(uiText(loc, c.in), c.out) << c.in;
}

TEST(UIFormat, FillsNamedPlaceholders) {
  testing::FakeLocale loc;
  const struct {
    const char* tmpl;
    std::vector<std::pair<std::string, std::string>> values;
    const char* out;
  } cases[] = {
      {"Delete {count}", {{"count", "Demo"}}, "Delete Demo"},
      {"{value1} failed: {value2}", {{"value1", "start"}}, "start failed: {value2}"},
      {"{1st} {a_1}", {{"1st", "x"}, {"a_1", "y"}}, "{1st} y"},
      {"{name}{name}", {{"name", "a"}, {"name", "b"}}, "bb"},
      {"{ name } {}", {{"name", "a"}}, "{ name } {}"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The pairs as the call sites write them.
    if (c.values.size() == 1) {
      out = uiFormat(loc, c.tmpl, {{c.values[0].first, c.values[0].second}});
    } else {
      out = uiFormat(
          loc, c.tmpl,
          {{c.values[0].first, c.values[0].second}, {c.values[1].first, c.values[1].second}});
    }
    EXPECT_EQ(out, c.out) << c.tmpl;
  }
  EXPECT_EQ(uiFormat(loc, "{n} servers, {e}", {{"n", 3}, {"e", Error("disk full")}}),
            "3 servers, disk full");
}

TEST(ScheduleActionLabel, KnownActionsOnly) {
  testing::FakeLocale loc;
  EXPECT_EQ(scheduleActionLabel(loc, "stop"), "Stop server");
  EXPECT_EQ(scheduleActionLabel(loc, "backup_cloud"), "Cloud backup");
  EXPECT_EQ(scheduleActionLabel(loc, "Stop"), "Stop");
  EXPECT_EQ(scheduleActionLabel(loc, "reboot"), "reboot");
}

TEST(Logo, ChoosesTheDrawingForTheWidth) {
  Styles styles = NewStyles();
  // The wide art's first line is 67 cells; one less and there is no room for it.
  ASSERT_EQ(Width(Lines(wideKestrovaLogo(67, styles))[0]), 67);
  EXPECT_EQ(wideKestrovaLogo(66, styles), "");
  const struct {
    int width;
    int lines;
    int drawn;  // width of the drawing without its centring
  } cases[] = {{80, 6, 67}, {67, 6, 67}, {66, 5, 39}, {39, 5, 39}, {38, 1, 8}, {36, 1, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    std::string logo = kestrovaLogo(c.width, styles);
    auto lines = Lines(Plain(logo));
    ASSERT_EQ(static_cast<int>(lines.size()), c.lines);
    const int margin = (c.width - c.drawn) / 2;
    for (const auto& l : lines) {
      EXPECT_EQ(l.find_first_not_of(' '), static_cast<size_t>(margin));
    }
  }
  EXPECT_EQ(Plain(kestrovaLogo(38, styles)), "               KESTROVA");
  auto plain = Cells(kestrovaLogo(38, styles));
  EXPECT_EQ(plain.At(15, 0).fg, Hex("#60A5FA"));
  auto art = Cells(kestrovaLogo(67, styles));
  EXPECT_EQ(art.At(0, 0).fg, Hex("#3B82F6"));
  EXPECT_TRUE(art.At(0, 0).bold);
  // Only blocks, double-line shadows and blanks.
  for (const auto& l : Lines(Plain(wideKestrovaLogo(67, styles)))) {
    std::string rest = l;
    for (const char* ch : {"█", "═", "║", "╔", "╗", "╚", "╝", " "}) {
      for (size_t at; (at = rest.find(ch)) != std::string::npos;)
        rest.erase(at, std::string(ch).size());
    }
    EXPECT_EQ(rest, "");
  }
}

TEST(Logo, Centring) {
  EXPECT_EQ(centerLine("abc", 8), "  abc");  // the smaller half on the left
  EXPECT_EQ(centerLine("abcd", 4), "abcd");
  EXPECT_EQ(centerLine("abcdef", 4), "abcdef");
  EXPECT_EQ(centerLine("", 7), "   ");
  EXPECT_EQ(centerLine("\x1b[1mab\x1b[0m", 6), "  \x1b[1mab\x1b[0m");
  EXPECT_EQ(centerBlock("abc", 8), centerLine("abc", 8));
  EXPECT_EQ(centerBlock("a\nabcd", 8), "   a\n  abcd");
}

}  // namespace
}  // namespace kv::tui
