// The server screen's drawing: whole screens at the sizes where the layout changes, for a game
// server and a bot; the menu and pane rules; console lines cut and coloured; the prompt's
// panel and the hints of each mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_fixture.h"
#include "tui/style/text.h"

namespace kv::tui {
namespace {

using testing::Cells;
using testing::Plain;

class ServerViewTest : public testing::ServerScreenTest {
 protected:
  // A running server with 30 lines of output, a typed command and a notice of the program.
  std::shared_ptr<ServerScene> Running(const std::string& slug, int width, int height) {
    auto s = Screen(Game(7, slug, "/home/ana/Kestrova Servers/survival"), width, height);
    ServerLiveRead live{.running = true, .configured_port = 25566};
    for (int i = 0; i < 30; ++i) {
      live.tail.push_back("[Server thread/INFO]: line " + std::to_string(i));
    }
    live.tail.push_back("> say hi");
    live.tail.push_back("[kestrova] Server started.");
    (void)s->Update(ServerLiveMsg{.owner = s.get(), .live = live});
    return s;
  }
  // The row of the plain screen that contains `text`, or -1.
  static int RowOf(const std::string& screen, const std::string& text) {
    auto lines = Lines(screen);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
};

TEST_F(ServerViewTest, WholeScreens) {
  struct Case {
    const char* slug;
    int width, height;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Stacked: the card, the sections in a row and the screen's keys over the console,
      // which gives up lines so that its controls stay on screen; its keys closer together.
      {"minecraft", 80, 24,
       R"(  Kestrova  /  Servers / Survival                                 …  v3.37.8.0
  ────────────────────────────────────────────────────────────────────────────
  ╭──────────────────────────────────────────────────────────────────────────╮
  │ Survival                                                                 │
  │ Minecraft   running   port 25566                                         │
  │  1 Console   2 Files   3 Plugins   4 Schedules   5 Users   6 Webhooks    │
  │  7 Backups   8 Settings                                                  │
  │ c full console   s/x start/stop   w web panel ↗                          │
  ╰──────────────────────────────────────────────────────────────────────────╯

  ╭──────────────────────────────────────────────────────────────────────────╮
  │ Console  ● running                                                       │
  │ /home/ana/Kestrova Servers/survival                                      │
  │                                                                          │
  │ [Server thread/INFO]: line 29                                            │
  │ > say hi                                                                 │
  │ [kestrova] Server started.                                               │
  │                                                                          │
  │ Controls                                                                 │
  │   s start  x stop  Ctrl-R restart  Ctrl-K kill  m send command  c full   │
  ╰──────────────────────────────────────────────────────────────────────────╯

  ────────────────────────────────────────────────────────────────────────────
    Tab/1-8 section   ↑↓ select   Enter open   a add   Ctrl-K kill   q back)"},
      // Narrower than 84 columns: still laid out for 80 (the window cuts the rest); a bot has
      // no folder line.
      {"discordbot", 60, 30, R"(  Kestrova  /  Servers / Survival             …  v3.37.8.0
  ────────────────────────────────────────────────────────
  ╭──────────────────────────────────────────────────────────────────────────╮
  │ Survival                                                                 │
  │ Discord Bot   running   port 25566                                       │
  │  1 Console   4 Schedules   5 Users   6 Webhooks   7 Backups              │
  │  8 Settings                                                              │
  │ c full console   s/x start/stop   d discord servers   w web panel ↗      │
  ╰──────────────────────────────────────────────────────────────────────────╯

  ╭────────────────────────────────────────────────────────────────────────╮
  │ To manage the bot, use the web panel at:                               │
  │                                                                        │
  ╰────────────────────────────────────────────────────────────────────────╯

  ╭──────────────────────────────────────────────────────────────────────────╮
  │ Console  ● running                                                       │
  │                                                                          │
  │ [Server thread/INFO]: line 27                                            │
  │ [Server thread/INFO]: line 28                                            │
  │ [Server thread/INFO]: line 29                                            │
  │ > say hi                                                                 │
  │ [kestrova] Server started.                                               │
  │                                                                          │
  │ Controls                                                                 │
  │   s start  x stop  Ctrl-R restart  Ctrl-K kill  m send command  c full   │
  ╰──────────────────────────────────────────────────────────────────────────╯

  ────────────────────────────────────────────────────────
    Tab/1-8 section   ↑↓ select   Enter open   a add)"},
      // Stacked at 30 lines: the sections fit one row.
      {"minecraft", 121, 30,
       R"(  Kestrova  /  Servers / Survival                                                                          …  v3.37.8.0
  ─────────────────────────────────────────────────────────────────────────────────────────────────────────────────────
  ╭───────────────────────────────────────────────────────────────────────────────────────────────────────────────────╮
  │ Survival                                                                                                          │
  │ Minecraft   running   port 25566                                                                                  │
  │  1 Console   2 Files   3 Plugins   4 Schedules   5 Users   6 Webhooks   7 Backups   8 Settings                    │
  │ c full console   s/x start/stop   w web panel ↗                                                                   │
  ╰───────────────────────────────────────────────────────────────────────────────────────────────────────────────────╯

  ╭───────────────────────────────────────────────────────────────────────────────────────────────────────────────────╮
  │ Console  ● running                                                                                                │
  │ /home/ana/Kestrova Servers/survival                                                                               │
  │                                                                                                                   │
  │ [Server thread/INFO]: line 22                                                                                     │
  │ [Server thread/INFO]: line 23                                                                                     │
  │ [Server thread/INFO]: line 24                                                                                     │
  │ [Server thread/INFO]: line 25                                                                                     │
  │ [Server thread/INFO]: line 26                                                                                     │
  │ [Server thread/INFO]: line 27                                                                                     │
  │ [Server thread/INFO]: line 28                                                                                     │
  │ [Server thread/INFO]: line 29                                                                                     │
  │ > say hi                                                                                                          │
  │ [kestrova] Server started.                                                                                        │
  │                                                                                                                   │
  │ Controls                                                                                                          │
  │   s start   x stop   Ctrl-R restart   Ctrl-K kill   m send command   c full                                       │
  ╰───────────────────────────────────────────────────────────────────────────────────────────────────────────────────╯

  ─────────────────────────────────────────────────────────────────────────────────────────────────────────────────────
    Tab/1-8 section   ↑↓ select   Enter open   a add   Ctrl-K kill   q back)"},
      // Stacked, the whole menu; the console lines that fit under it.
      {"minecraft", 121, 40,
       R"(  Kestrova  /  Servers / Survival                                                                          …  v3.37.8.0
  ─────────────────────────────────────────────────────────────────────────────────────────────────────────────────────
  ╭───────────────────────────────────────────────────────────────────────────────────────────────────────────────────╮
  │ Survival                                                                                                          │
  │ Minecraft   running   port 25566                                                                                  │
  │  1 Console   2 Files   3 Plugins   4 Schedules   5 Users   6 Webhooks   7 Backups   8 Settings                    │
  │ c full console   s/x start/stop   w web panel ↗                                                                   │
  ╰───────────────────────────────────────────────────────────────────────────────────────────────────────────────────╯

  ╭───────────────────────────────────────────────────────────────────────────────────────────────────────────────────╮
  │ Console  ● running                                                                                                │
  │ /home/ana/Kestrova Servers/survival                                                                               │
  │                                                                                                                   │
  │ [Server thread/INFO]: line 14                                                                                     │
  │ [Server thread/INFO]: line 15                                                                                     │
  │ [Server thread/INFO]: line 16                                                                                     │
  │ [Server thread/INFO]: line 17                                                                                     │
  │ [Server thread/INFO]: line 18                                                                                     │
  │ [Server thread/INFO]: line 19                                                                                     │
  │ [Server thread/INFO]: line 20                                                                                     │
  │ [Server thread/INFO]: line 21                                                                                     │
  │ [Server thread/INFO]: line 22                                                                                     │
  │ [Server thread/INFO]: line 23                                                                                     │
  │ [Server thread/INFO]: line 24                                                                                     │
  │ [Server thread/INFO]: line 25                                                                                     │
  │ [Server thread/INFO]: line 26                                                                                     │
  │ [Server thread/INFO]: line 27                                                                                     │
  │ [Server thread/INFO]: line 28                                                                                     │
  │ [Server thread/INFO]: line 29                                                                                     │
  │ > say hi                                                                                                          │
  │ [kestrova] Server started.                                                                                        │
  │                                                                                                                   │
  │ Controls                                                                                                          │
  │   s start   x stop   Ctrl-R restart   Ctrl-K kill   m send command   c full                                       │
  ╰───────────────────────────────────────────────────────────────────────────────────────────────────────────────────╯



  ─────────────────────────────────────────────────────────────────────────────────────────────────────────────────────
    Tab/1-8 section   ↑↓ select   Enter open   a add   Ctrl-K kill   q back)"},
      // Side by side: a bot has no Files, no Plugins and no folder line, and a Discord key.
      {"discordbot", 122, 30,
       R"(  Kestrova  /  Servers / Survival                                                                           …  v3.37.8.0
  ──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────
  ╭─────────────────────────╮  ╭─────────────────────────────────────────────────────────────────────────────────────╮
  │ Survival                │  │ To manage the bot, use the web panel at:                                            │
  │ Discord Bot   running   │  │                                                                                     │
  │ port 25566              │  ╰─────────────────────────────────────────────────────────────────────────────────────╯
  │                         │
  │  1  Console             │  ╭───────────────────────────────────────────────────────────────────────────────────────╮
  │  4  Schedules           │  │ Console  ● running                                                                    │
  │  5  Users               │  │                                                                                       │
  │  6  Webhooks            │  │ [Server thread/INFO]: line 22                                                         │
  │  7  Backups             │  │ [Server thread/INFO]: line 23                                                         │
  │  8  Settings            │  │ [Server thread/INFO]: line 24                                                         │
  │                         │  │ [Server thread/INFO]: line 25                                                         │
  │ c full console          │  │ [Server thread/INFO]: line 26                                                         │
  │ s/x start/stop          │  │ [Server thread/INFO]: line 27                                                         │
  │ d discord servers       │  │ [Server thread/INFO]: line 28                                                         │
  │ w web panel ↗           │  │ [Server thread/INFO]: line 29                                                         │
  ╰─────────────────────────╯  │ > say hi                                                                              │
                               │ [kestrova] Server started.                                                            │
                               │                                                                                       │
                               │ Controls                                                                              │
                               │   s start   x stop   Ctrl-R restart   Ctrl-K kill   m send command   c full           │
                               ╰───────────────────────────────────────────────────────────────────────────────────────╯




  ──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────
    Tab/1-8 section   ↑↓ select   Enter open   a add   Ctrl-K kill   q back)"},
      // Side by side at 40 lines: 18 console lines.
      {"minecraft", 122, 40,
       R"(  Kestrova  /  Servers / Survival                                                                           …  v3.37.8.0
  ──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────
  ╭─────────────────────────╮  ╭───────────────────────────────────────────────────────────────────────────────────────╮
  │ Survival                │  │ Console  ● running                                                                    │
  │ Minecraft   running     │  │ /home/ana/Kestrova Servers/survival                                                   │
  │ port 25566              │  │                                                                                       │
  │                         │  │ [Server thread/INFO]: line 14                                                         │
  │  1  Console             │  │ [Server thread/INFO]: line 15                                                         │
  │  2  Files               │  │ [Server thread/INFO]: line 16                                                         │
  │  3  Plugins             │  │ [Server thread/INFO]: line 17                                                         │
  │  4  Schedules           │  │ [Server thread/INFO]: line 18                                                         │
  │  5  Users               │  │ [Server thread/INFO]: line 19                                                         │
  │  6  Webhooks            │  │ [Server thread/INFO]: line 20                                                         │
  │  7  Backups             │  │ [Server thread/INFO]: line 21                                                         │
  │  8  Settings            │  │ [Server thread/INFO]: line 22                                                         │
  │                         │  │ [Server thread/INFO]: line 23                                                         │
  │ c full console          │  │ [Server thread/INFO]: line 24                                                         │
  │ s/x start/stop          │  │ [Server thread/INFO]: line 25                                                         │
  │ w web panel ↗           │  │ [Server thread/INFO]: line 26                                                         │
  ╰─────────────────────────╯  │ [Server thread/INFO]: line 27                                                         │
                               │ [Server thread/INFO]: line 28                                                         │
                               │ [Server thread/INFO]: line 29                                                         │
                               │ > say hi                                                                              │
                               │ [kestrova] Server started.                                                            │
                               │                                                                                       │
                               │ Controls                                                                              │
                               │   s start   x stop   Ctrl-R restart   Ctrl-K kill   m send command   c full           │
                               ╰───────────────────────────────────────────────────────────────────────────────────────╯










  ──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────
    Tab/1-8 section   ↑↓ select   Enter open   a add   Ctrl-K kill   q back)"},
  };
  for (const auto& c : cases) {
    auto s = Running(c.slug, c.width, c.height);
    EXPECT_EQ(Plain(s->View()), c.want) << c.slug << " " << c.width << "x" << c.height;
  }
}

// The settings in a short window: tighter (the game's facts in one row, the actions in one
// line, no blank lines) so that the actions stay on screen under the sections; in a tall one
// as before.
TEST_F(ServerViewTest, TheSettingsFitAShortWindow) {
  const struct {
    int w, h;
    bool tall;  // room for the settings in full
  } cases[] = {{80, 24, false}, {130, 24, true}, {100, 40, true}};
  for (auto [w, h, tall] : cases) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto s = Running("minecraft", w, h);
    (void)Key(*s, "8");
    const std::string screen = Plain(s->View());
    EXPECT_EQ(static_cast<int>(Lines(screen).size()), h) << screen;
    EXPECT_EQ(RowOf(screen, "u  Update Server   X  Delete Server") >= 0, !tall) << screen;
    EXPECT_EQ(RowOf(screen, "X  Delete Server   permanently remove this server") >= 0, tall)
        << screen;
    EXPECT_EQ(RowOf(screen, "Type") >= 0, tall) << screen;
    EXPECT_GE(RowOf(screen, w < 122 ? "8 Settings" : "8  Settings"), 0) << screen;
    EXPECT_LT(RowOf(screen, "X  Delete Server"), RowOf(screen, "Tab/1-8 section")) << screen;
  }
}

TEST_F(ServerViewTest, WidthAndHeightRules) {
  struct Case {
    int width, height;
    int menu;   // the menu column's width
    int pane;   // the section pane's width
    int rows;   // console lines shown
    bool side;  // side by side
  };
  const std::vector<Case> cases = {
      {60, 30, 70, 76, 9, false},  // laid out for 80 columns
      // W = 117: stacked, the card with the sections in a row over the pane.
      {121, 30, 70, 117, 10, false},
      {121, 40, 70, 117, 18, false},
      {122, 30, 27, 89, 10, true},
      {122, 40, 27, 89, 18, true},
      {160, 50, 27, 127, 28, true},
  };
  for (const auto& c : cases) {
    auto s = Running("minecraft", c.width, c.height);
    const std::string screen = Plain(s->View());
    const auto lines = Lines(screen);
    const int title = RowOf(screen, "Console  ● running");
    ASSERT_GE(title, 0) << c.width << "x" << c.height;
    const std::string& row = lines[static_cast<size_t>(title)];
    // The pane's left border sits after the menu column and its gap, or at the margin.
    const size_t left = row.find("│ Console");
    const int pane_x = Width(row.substr(0, left));
    EXPECT_EQ(pane_x, c.side ? 2 + c.menu + 2 : 2) << c.width << "x" << c.height;
    EXPECT_EQ(Width(row) - pane_x, c.pane) << c.width << "x" << c.height;
    int shown = 0;
    for (const auto& l : lines) shown += l.find("[Server thread/INFO]") != std::string::npos;
    shown += 2;  // the typed command and the notice
    EXPECT_EQ(shown, c.rows) << c.width << "x" << c.height;
    EXPECT_EQ(s->consoleRows(), c.rows);
    EXPECT_EQ(static_cast<int>(lines.size()), std::max(c.height, 10));
  }
}

TEST_F(ServerViewTest, MenuCardAddressAndBusyMarks) {
  auto s = Running("minecraft", 122, 40);
  // A tunnel address of blanks keeps the port; a real one is shown as stored.
  (void)s->Update(ServerTunnelStatusMsg{.server_id = 7, .active = true, .addr = "   "});
  EXPECT_GE(RowOf(Plain(s->View()), "│ port 25566"), 0);
  (void)s->Update(ServerTunnelStatusMsg{.server_id = 7, .active = true, .addr = " eu1:41000"});
  EXPECT_GE(RowOf(Plain(s->View()), "│ farwire  eu1:41000"), 0) << Plain(s->View());

  // Busy: the spinner and the busy key (translated) beside the state, in place of the pane's.
  // The narrow menu cuts its card's lines instead of wrapping them.
  (void)Key(*s, "ctrl+r");
  std::string screen = Plain(s->View());
  EXPECT_GE(RowOf(screen, "│ Minecraft   running   … │"), 0) << screen;
  EXPECT_GE(RowOf(screen, "Console  | restart"), 0) << screen;
  EXPECT_EQ(RowOf(screen, "╰─────────────────────────╯"), 19) << screen;
  auto wide = Running("minecraft", 121, 40);
  (void)Key(*wide, "ctrl+r");
  EXPECT_GE(RowOf(Plain(wide->View()), "│ Minecraft   running   | restart"), 0);
  (void)s->Update(ServerTickMsg{s.get()});
  EXPECT_GE(RowOf(Plain(s->View()), "Console  / restart"), 0);
  const int row = RowOf(Plain(s->View()), "Console  / restart");
  const auto cells = Cells(s->View());
  const int col = Width(Lines(Plain(s->View()))[static_cast<size_t>(row)].substr(
      0, Lines(Plain(s->View()))[static_cast<size_t>(row)].find("/ restart")));
  EXPECT_EQ(cells.At(col, row).fg, NewStyles().warn.Fg());

  // The shown section is the active row; a bot's menu skips Files and Plugins.
  (void)Key(*s, "7");
  screen = Plain(s->View());
  const int active = RowOf(screen, "7  Backups");
  const int x = Width(Lines(screen)[static_cast<size_t>(active)].substr(
      0, Lines(screen)[static_cast<size_t>(active)].find("7  Backups")));
  EXPECT_TRUE(Cells(s->View()).At(x, active).bold);
  EXPECT_EQ(Cells(s->View()).At(x, active).bg, NewStyles().nav_active.Bg());
  EXPECT_FALSE(Cells(s->View()).At(x, RowOf(screen, "8  Settings")).bold);

  // Outside names are plain text.
  auto evil = Game(8, "minecraft");
  evil.name = "Evil\x1b]0;pwned\a\x1b[2J Box";
  auto e = Screen(evil, 122, 40);
  const std::string raw = e->View();
  EXPECT_EQ(raw.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(raw.find("pwned"), std::string::npos);
  EXPECT_GE(RowOf(Plain(raw), "│ Evil Box"), 0);
}

TEST_F(ServerViewTest, ConsoleLinesAreCutByBytesWithoutSplittingACharacter) {
  struct Case {
    std::string line;
    int max, keep;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abcdef", 6, 5, "abcdef"},     // exactly the limit: whole
      {"abcdefg", 6, 5, "abcde…"},    // one byte more: cut
      {"abcdefg", 0, -1, "abcdefg"},  // a pane of 6 or less cuts nothing
      {"abcdefg", -3, -4, "abcdefg"},
      {"abcdé", 5, 4, "abcd…"},             // é is two bytes: never half of it
      {"ab界界", 7, 6, "ab界…"},            // a wide character stays whole
      {"\x1b[31mred\x1b[0m", 3, 2, "red"},  // escapes go before counting
      {"a\tb", 5, 4, "a   …"},              // a tab is four blanks by then
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutConsoleLine(c.line, c.max, c.keep), c.want) << c.line;
  }
  // In the pane of width a, lines of a − 6 bytes stay whole.
  auto s = Screen(Game(7, "minecraft"), 122, 40);
  const int a = 89;
  const std::string whole(static_cast<size_t>(a - 6), 'w');
  const std::string longer(static_cast<size_t>(a - 5), 'l');
  (void)s->Update(ServerLiveMsg{.owner = s.get(), .live = {.tail = {whole, longer}}});
  const std::string screen = Plain(s->View());
  EXPECT_GE(RowOf(screen, "│ " + whole + "   │"), 0) << screen;
  EXPECT_GE(RowOf(screen, "│ " + std::string(static_cast<size_t>(a - 7), 'l') + "…   │"), 0)
      << screen;
}

TEST_F(ServerViewTest, ConsoleLinesAreColouredByTheirTag) {
  const Styles st = NewStyles();
  struct Case {
    std::string line;
    std::string plain;
    int probe;                // a cell of the line
    std::optional<Color> fg;  // its colour
    bool bold;
  };
  const std::vector<Case> cases = {
      {"[err] broke", "[err] broke", 7, st.err.Fg(), false},
      {"[kestrova] up", "[kestrova] up", 1, Hex("#0858F5"), true},
      {"[kestrova] up", "[kestrova] up", 12, std::nullopt, false},
      {"[farwire] [waiting] for node", "[farwire] for node", 1, Hex("#F97316"), true},
      {"[farwire] [waiting] for node", "[farwire] for node", 12, Hex("#F59E0B"), true},
      {"[farwire] linked", "[farwire] linked", 12, std::nullopt, false},
      {"> list", "> list", 3, st.accent_bold.Fg(), true},
      {"plain", "plain", 1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::string out = colorizeConsoleLine(c.line, st);
    EXPECT_EQ(Plain(out), c.plain) << c.line;
    const auto cells = Cells(out);
    EXPECT_EQ(cells.At(c.probe, 0).fg, c.fg) << c.line << " @" << c.probe;
    EXPECT_EQ(cells.At(c.probe, 0).bold, c.bold) << c.line << " @" << c.probe;
  }
  // An empty console says how to get output.
  auto s = Screen(Game(7, "minecraft"), 122, 40);
  EXPECT_GE(RowOf(Plain(s->View()), "No output yet. Start the server or open the full console."),
            0);
}

TEST_F(ServerViewTest, ThePromptPanelAndTheHintsOfEachMode) {
  // Every key hint where they all fit; narrower, those the menu and the pane do not show, the
  // kill key and the way back always on the footer line.
  EXPECT_EQ(Running("minecraft", 200, 40)->hints().size(), 11u);
  for (int width : {80, 100, 122, 150}) {
    auto narrow = Running("minecraft", width, 24);
    const auto lines = Lines(Plain(narrow->View()));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("Ctrl-K kill   q back")) << width << ": " << lines.back();
  }
  auto s = Running("minecraft", 122, 40);
  EXPECT_EQ(s->hints().size(), 6u);
  EXPECT_EQ(s->hints()[4].key, "Ctrl-K");
  (void)Key(*s, "8");
  (void)Key(*s, "n");
  const std::string screen = Plain(s->View());
  EXPECT_GE(RowOf(screen, "Rename server"), 0);
  EXPECT_GE(RowOf(screen, "› Survival"), 0) << screen;
  EXPECT_GE(RowOf(screen, "Enter save   Esc cancel"), 0);
  EXPECT_EQ(s->hints().size(), 2u);

  // The input is the window's width less 40, never under 20 cells.
  EXPECT_EQ(Screen(Game(7, "minecraft"), 50, 30)->State().input.width, 20);
  EXPECT_EQ(s->State().input.width, 82);

  // A bot's token is never shown as typed.
  auto b = Screen(Game(9, "discordbot"), 80, 24);
  (void)Key(*b, "8");
  (void)Key(*b, "b");
  Type(*b, "secret.token");
  const std::string masked = Plain(b->View());
  EXPECT_EQ(masked.find("secret"), std::string::npos) << masked;
  EXPECT_GE(RowOf(masked, "Input"), 0) << masked;
  EXPECT_GE(RowOf(masked, "••••"), 0) << masked;

  // At 80×24 the prompt stays on screen above the status line, with the console controls.
  auto small = Running("minecraft", 80, 24);
  (void)Key(*small, "m");
  const std::string text = Plain(small->View());
  EXPECT_EQ(Lines(text).size(), 24u);
  EXPECT_GE(RowOf(text, "Send console command"), 0) << text;
  EXPECT_GE(RowOf(text, "› "), 0) << text;
  EXPECT_GE(RowOf(text, "[kestrova] Server started."), 0) << text;
  EXPECT_LT(RowOf(text, "› "), 21);
}

}  // namespace
}  // namespace kv::tui
