// The full-screen console: its colours, following a server that prints (also one that floods),
// scrolling back, command entry, the power keys and the way back to the server screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "tui/server/console_scene.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;
using testing::Cells;
using testing::Plain;

// What colour and weight the cells of `text` from `from` to `to` (exclusive) have.
struct Span {
  std::optional<Color> fg;
  bool bold = false;
};
Span spanOf(const std::string& rendered, int from, int to) {
  auto screen = Cells(rendered);
  Span first{screen.At(from, 0).fg, screen.At(from, 0).bold};
  for (int x = from; x < to; ++x) {
    EXPECT_EQ(screen.At(x, 0).fg, first.fg) << "cell " << x << " of " << Plain(rendered);
    EXPECT_EQ(screen.At(x, 0).bold, first.bold) << "cell " << x;
  }
  return first;
}

TEST(ConsoleColours, TagsInTheirOrderAndColours) {
  const Styles st = NewStyles();
  const Color orange = Hex("#F97316"), amber = Hex("#F59E0B"), blue = Hex("#0858F5");
  {
    std::string out = colorizeConsoleLine("[farwire] [waiting] node busy", st);
    EXPECT_EQ(Plain(out), "[farwire] node busy");
    EXPECT_EQ(spanOf(out, 0, 9).fg, orange);
    EXPECT_TRUE(spanOf(out, 0, 9).bold);
    EXPECT_EQ(spanOf(out, 9, 19).fg, amber);
    EXPECT_TRUE(spanOf(out, 9, 19).bold);
  }
  EXPECT_EQ(Plain(colorizeConsoleLine("[farwire] [waiting]", st)), "[farwire]");
  {
    std::string out = colorizeConsoleLine("[kestrova] Server started.", st);
    EXPECT_EQ(Plain(out), "[kestrova] Server started.");
    EXPECT_EQ(spanOf(out, 0, 10).fg, blue);
    EXPECT_TRUE(spanOf(out, 0, 10).bold);
    EXPECT_EQ(spanOf(out, 10, 26).fg, std::nullopt);
    EXPECT_FALSE(spanOf(out, 10, 26).bold);
  }
  {
    std::string out = colorizeConsoleLine("[farwire] tunnel up", st);
    EXPECT_EQ(spanOf(out, 0, 9).fg, orange);
    EXPECT_EQ(spanOf(out, 9, 19).fg, std::nullopt);
  }
  {
    // "[err]" wins over a tag later in the line.
    std::string out = colorizeConsoleLine("[err] [kestrova] failed", st);
    EXPECT_EQ(spanOf(out, 0, 23).fg, st.err.Fg());
  }
  {
    std::string out = colorizeConsoleLine("> say hi", st);
    EXPECT_EQ(spanOf(out, 0, 8).fg, st.accent_bold.Fg());
    EXPECT_TRUE(spanOf(out, 0, 8).bold);
  }
  EXPECT_EQ(colorizeConsoleLine("[INFO] Done", st), "[INFO] Done");
  EXPECT_EQ(Plain(renderTaggedLine("[x] rest", "[x]", orange)), "[x] rest");
}

class ConsoleTest : public testing::ServerScreenTest {
 protected:
  std::shared_ptr<ConsoleScene> Console(const api::Server& s, int width = 100, int height = 30) {
    auto c = std::make_shared<ConsoleScene>(Svc(), NewStyles(), width, height, s);
    (void)c->Update(WindowSizeMsg{.width = width, .height = height});
    consoles_.push_back(c);
    return c;
  }
  static Cmd Press(ConsoleScene& c, const std::string& key) {
    return c.Update(KeyMsg{.key = key, .text = key.size() == 1});
  }
  static void Type(ConsoleScene& c, const std::string& text) {
    for (char ch : text) (void)c.Update(KeyMsg{.key = std::string(1, ch), .text = true});
  }
  // Init's commands: the blink dropped, the read applied, the line wait returned unstarted.
  static Cmd Start(ConsoleScene& c) {
    Cmd wait;
    for (auto& cmd : testing::Flatten(c.Init())) {
      if (cmd.Immediate()) continue;  // the blink timer
      if (cmd.Waits()) {
        wait = cmd;
        continue;
      }
      (void)c.Update(cmd.Run());
    }
    return wait;
  }
  static bool Has(const ConsoleScene& c, const std::string& line) {
    for (const auto& l : c.Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  void TearDown() override {
    consoles_.clear();
    ServerScreenTest::TearDown();
  }

  std::vector<std::shared_ptr<ConsoleScene>> consoles_;
};

TEST_F(ConsoleTest, EmptyConsoleAndSizes) {
  auto c = Console(Game(7, "minecraft", Folder("quiet")));
  const std::string view = c->View();
  EXPECT_NE(Plain(view).find("Console is empty. Start the server from the detail screen"),
            std::string::npos)
      << Plain(view);
  EXPECT_NE(Plain(view).find("○ stopped"), std::string::npos);
  EXPECT_NE(Plain(view).find("Servers / Survival / Console"), std::string::npos);
  // The whole screen fits the terminal, the command line included.
  EXPECT_EQ(Lines(Plain(view)).size(), 30u);
  EXPECT_NE(Plain(view).find("  m send command"), std::string::npos) << Plain(view);
  // The panel fits inside the frame's margins, its right border and corners on screen.
  for (int width : {80, 100, 124, 200}) {
    (void)c->Update(WindowSizeMsg{.width = width, .height = 30});
    const std::string plain = Plain(c->View());
    bool top = false;
    for (const auto& line : Lines(plain)) {
      EXPECT_LE(Width(line), width) << line;
      if (line.find("╭") == std::string::npos) continue;
      top = true;
      // Two columns of margin on either side.
      EXPECT_TRUE(line.starts_with("  ╭") && line.ends_with("╮")) << line;
      EXPECT_EQ(Width(line), width - 2) << line;
    }
    EXPECT_TRUE(top) << plain;
  }
  (void)c->Update(WindowSizeMsg{.width = 10, .height = 5});
  EXPECT_EQ(c->Port().width, 20);
  EXPECT_EQ(c->Port().height, 4);
  EXPECT_EQ(c->Input().width, 16);
}

TEST_F(ConsoleTest, FollowsTheServerSendsCommandsAndRunsPowerKeys) {
  const api::Server s = Game(7, "minecraft", Folder("live", "--banner \"Done (1.2s)!\""));
  auto c = Console(s);
  Cmd wait = Start(*c);
  ASSERT_TRUE(wait);
  EXPECT_TRUE(c->Lines().empty());
  auto woke = std::async(std::launch::async, [&] { return wait.Run(); });

  // s starts the server; the result names the action.
  Cmd start = Press(*c, "s");
  EXPECT_EQ(c->Status(), "start requested...");
  (void)c->Update(testing::Yield(start));
  EXPECT_EQ(c->Status(), "start complete.");
  EXPECT_FALSE(c->StatusErr());

  ASSERT_EQ(woke.wait_for(20s), std::future_status::ready);
  Msg line = woke.get();
  ASSERT_TRUE(line.Is<ConsoleLineMsg>());
  Cmd next = c->Update(line);
  EXPECT_TRUE(next.Waits());  // the next wait is armed
  EXPECT_TRUE(kv::testing::WaitUntil([&] {
    (void)c->Update(testing::Yield(c->Update(ConsoleSentMsg{.owner = c.get()})));
    return Has(*c, "Done (1.2s)!") && c->Running();
  }));
  EXPECT_NE(Plain(c->View()).find("● running"), std::string::npos);

  // m opens command entry; letters are typed, not obeyed; Enter sends once.
  (void)Press(*c, "m");
  ASSERT_TRUE(c->InputMode());
  Type(*c, "say qs");
  EXPECT_EQ(c->Input().Value(), "say qs");
  EXPECT_FALSE(c->Stopped());
  Cmd send = Press(*c, "enter");
  EXPECT_FALSE(c->InputMode());
  EXPECT_EQ(c->Input().Value(), "");
  ASSERT_TRUE(send.Waits());  // off the loop
  (void)c->Update(testing::Yield(c->Update(send.Run())));
  EXPECT_EQ(c->Status(), "");
  EXPECT_TRUE(kv::testing::WaitUntil([&] {
    (void)c->Update(testing::Yield(c->Update(ConsoleSentMsg{.owner = c.get()})));
    return Has(*c, "> say qs");
  }));

  // Blank input sends nothing and keeps the status.
  (void)c->Update(LocalActionResultMsg{.server_id = 7, .action = "restart"});
  (void)Press(*c, "m");
  Type(*c, "   ");
  EXPECT_FALSE(Press(*c, "enter"));
  EXPECT_EQ(c->Status(), "restart complete.");
  EXPECT_FALSE(c->InputMode());
  // Esc in command entry empties it and clears the status.
  (void)Press(*c, "m");
  Type(*c, "x");
  EXPECT_FALSE(Press(*c, "esc"));
  EXPECT_FALSE(c->InputMode());
  EXPECT_EQ(c->Input().Value(), "");
  EXPECT_EQ(c->Status(), "");
  EXPECT_FALSE(c->Stopped());

  // Another server's results are not this console's.
  (void)c->Update(LocalActionResultMsg{.server_id = 8, .action = "kill", .err = Error("no")});
  EXPECT_EQ(c->Status(), "");
  (void)c->Update(LocalActionResultMsg{.server_id = 7, .action = "stop", .err = Error("busy")});
  EXPECT_EQ(c->Status(), "stop failed: busy");
  EXPECT_TRUE(c->StatusErr());
  c->Feed()->Stop();
}

TEST_F(ConsoleTest, FloodingServerNeverWaitsAndTheViewEndsOnItsLastLine) {
  const api::Server s = Game(7, "minecraft", Folder("flood"));
  auto c = Console(s, 100, 40);
  Cmd wait = Start(*c);
  auto woke = std::async(std::launch::async, [&] { return wait.Run(); });
  (void)c->Update(testing::Yield(Press(*c, "s")));
  ASSERT_EQ(woke.wait_for(20s), std::future_status::ready);
  (void)c->Update(woke.get());
  auto p = procs_->Get(7);
  ASSERT_NE(p, nullptr);
  // Its error stream is read on a thread of its own: under load the line the server writes
  // there at start could otherwise come after the flood.
  ASSERT_TRUE(kv::testing::WaitUntil([&] {
    auto all = p->Tail(0);
    return std::find(all.begin(), all.end(), "fake game server: logging to stderr") != all.end();
  }));
  // Nobody takes the wake-ups meanwhile: the feed fills and drops, the server goes on.
  (void)Press(*c, "m");
  Type(*c, "flood 5000");
  (void)c->Update(testing::Yield(c->Update(Press(*c, "enter").Run())));
  ASSERT_TRUE(kv::testing::WaitUntil([&] {
    auto tail = p->Tail(1);
    return !tail.empty() && tail.back().starts_with("flood line 4999 ");
  })) << (p->Tail(1).empty() ? "" : p->Tail(1).back()) << " status: " << c->Status();
  // The subscription hands the lines over on its own thread, after the process has them.
  EXPECT_TRUE(kv::testing::WaitUntil([&] { return c->Feed()->Dropped() > 0; }));
  EXPECT_LE(c->Feed()->Queued(), LineFeed::kCapacity);
  // The next wake-up shows the newest line at the bottom.
  Msg m = c->Update(ConsoleSentMsg{.owner = c.get()}).Run();
  (void)c->Update(m);
  EXPECT_EQ(c->Lines().size(), 1000u);
  EXPECT_TRUE(c->Port().AtBottom());
  const std::string view = Plain(c->View());
  EXPECT_NE(view.find("flood line 4999 "), std::string::npos) << view;
  c->Feed()->Stop();
}

TEST_F(ConsoleTest, ScrollingBackHoldsUntilTheNextLine) {
  auto c = Console(Game(7, "minecraft", Folder("scroll")), 100, 30);  // 17 rows
  ConsoleRead read;
  for (int i = 0; i < 100; ++i) read.lines.push_back("line " + std::to_string(i));
  (void)c->Update(ConsoleSyncMsg{.owner = c.get(), .read = read});
  const int bottom = c->Port().YOffset();
  EXPECT_TRUE(c->Port().AtBottom());
  (void)Press(*c, "pgup");
  EXPECT_EQ(c->Port().YOffset(), bottom - 8);
  (void)Press(*c, "ctrl+d");
  EXPECT_EQ(c->Port().YOffset(), bottom);
  (void)Press(*c, "ctrl+u");
  read.lines.push_back("line 100");
  (void)c->Update(ConsoleLineMsg{.owner = c.get(), .read = read});
  EXPECT_TRUE(c->Port().AtBottom());
  (void)Press(*c, "home");
  EXPECT_EQ(c->Port().YOffset(), 0);
  (void)Press(*c, "pgup");  // nothing above the top
  EXPECT_EQ(c->Port().YOffset(), 0);
  (void)Press(*c, "end");
  EXPECT_TRUE(c->Port().AtBottom());
  // Outside text cannot reach the terminal as escapes.
  read.lines = {"\x1b[2Jwiped [kestrova] \x1b]0;title\x07ok"};
  (void)c->Update(ConsoleSyncMsg{.owner = c.get(), .read = read});
  EXPECT_EQ(c->View().find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(c->View().find("\x1b]0;"), std::string::npos);
  // Lines of another console instance are not shown here.
  ConsoleRead other{.lines = {"other"}};
  (void)c->Update(ConsoleSyncMsg{.owner = nullptr, .read = other});
  EXPECT_FALSE(Has(*c, "other"));
}

TEST_F(ConsoleTest, SendFailureIsShownAndTheConsoleStays) {
  auto c = Console(Game(7, "minecraft", Folder("stopped")));
  (void)Press(*c, "m");
  Type(*c, "help");
  (void)c->Update(testing::Yield(c->Update(Press(*c, "enter").Run())));
  EXPECT_TRUE(c->Status().starts_with("send failed: ")) << c->Status();
  EXPECT_TRUE(c->StatusErr());
  EXPECT_FALSE(c->Stopped());
}

TEST_F(ConsoleTest, LeavingStopsTheFeedAndReturnsToAFreshServerScreen) {
  const api::Server s = Game(7, "minecraft", Folder("leave"));
  auto c = Console(s);
  Cmd wait = Start(*c);
  auto woke = std::async(std::launch::async, [&] { return wait.Run(); });
  (void)c->Update(LocalActionResultMsg{.server_id = 7, .action = "stop", .err = Error("x")});
  auto back = testing::SwitchedTo<ServerScene>(Press(*c, "q"));
  ASSERT_NE(back, nullptr);
  screens_.push_back(back);
  EXPECT_TRUE(c->Stopped());
  EXPECT_EQ(back->State().status, "");
  EXPECT_EQ(back->State().section, kSectionConsole);
  ASSERT_EQ(woke.wait_for(10s), std::future_status::ready);
  Msg closed = woke.get();
  EXPECT_TRUE(closed.Is<ConsoleClosedMsg>());
  EXPECT_FALSE(c->Update(closed));
  // Lines after leaving are neither queued nor shown.
  c->Feed()->Offer("late");
  EXPECT_EQ(c->Feed()->Queued(), 0u);
  EXPECT_FALSE(c->Update(ConsoleLineMsg{.owner = c.get(), .read = {.lines = {"late"}}}));
  EXPECT_FALSE(Has(*c, "late"));
  // Esc leaves the same way.
  auto d = Console(s);
  EXPECT_NE(testing::SwitchedTo<ServerScene>(Press(*d, "esc")), nullptr);
}

TEST_F(ConsoleTest, ServerScreenOpensItWithCAndWithEnterOnConsole) {
  const api::Server s = Game(7, "minecraft", Folder("open"));
  auto screen = Screen(s);
  api::UserResp me;
  me.success = true;
  me.user = api::User{.email = "ops@example.com"};
  (void)screen->Update(ServerUserMsg{.user = me});
  auto console = testing::SwitchedTo<ConsoleScene>(Key(*screen, "c"));
  ASSERT_NE(console, nullptr);
  EXPECT_TRUE(screen->State().stopped);
  // The header goes on naming the signed-in account.
  EXPECT_NE(Plain(console->View()).find("ops@example.com"), std::string::npos)
      << Plain(console->View());
  auto other = Screen(s);
  ASSERT_EQ(other->State().section, kSectionConsole);
  EXPECT_NE(testing::SwitchedTo<ConsoleScene>(Key(*other, "enter")), nullptr);
}

}  // namespace
}  // namespace kv::tui
