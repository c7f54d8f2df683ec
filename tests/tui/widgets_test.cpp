#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/widgets/spinner.h"
#include "tui/widgets/table.h"
#include "tui/widgets/text_area.h"
#include "tui/widgets/text_input.h"
#include "tui/widgets/viewport.h"
#include "tui_support.h"

namespace kv::tui {
namespace {

using testing::Cells;
using testing::Plain;
using testing::Yield;

// Named keys are written in angle brackets, every other character is typed: "ab<left>c".
std::vector<Msg> keys(std::string_view script) {
  std::vector<Msg> out;
  for (size_t i = 0; i < script.size();) {
    if (script[i] == '<') {
      size_t end = script.find('>', i);
      out.emplace_back(KeyMsg{.key = std::string(script.substr(i + 1, end - i - 1))});
      i = end + 1;
      continue;
    }
    size_t len = (static_cast<unsigned char>(script[i]) >= 0xf0)   ? 4
                 : (static_cast<unsigned char>(script[i]) >= 0xe0) ? 3
                 : (static_cast<unsigned char>(script[i]) >= 0xc0) ? 2
                                                                   : 1;
    out.emplace_back(KeyMsg{.key = std::string(script.substr(i, len)), .text = true});
    i += len;
  }
  return out;
}

template <class W>
void send(W& w, std::string_view script) {
  for (const auto& m : keys(script)) (void)w.Update(m);
}

TEST(TextInput, EditsFromTable) {
  const struct {
    const char* name;
    int limit;
    int width;
    EchoMode echo;
    const char* script;
    const char* value;
    int pos;
    const char* view;  // plain, prompt "> "
  } cases[] = {
      {"typing", 0, 0, EchoMode::Normal, "abc", "abc", 3, "> abc"},
      {"cursor moves and inserts", 0, 0, EchoMode::Normal, "ac<left>b<end>d<home>>", ">abcd", 1,
       "> >abcd"},
      {"backspace and delete", 0, 0, EchoMode::Normal, "abcd<left><left><backspace><delete>", "ad",
       1, "> ad"},
      {"line kills", 0, 0, EchoMode::Normal, "hello world<left><left><ctrl+k><ctrl+w>", "hello ", 6,
       "> hello"},
      {"word moves", 0, 0, EchoMode::Normal, "one two three<alt+left><alt+left>X", "one Xtwo three",
       5, "> one Xtwo three"},
      {"character limit", 5, 0, EchoMode::Normal, "abcdefgh", "abcde", 5, "> abcde"},
      {"limit counts characters, not bytes", 3, 0, EchoMode::Normal, "日本語テ", "日本語", 3,
       "> 日本語"},
      {"password echo", 0, 0, EchoMode::Password, "secret", "secret", 6, "> ••••••"},
      {"hidden echo", 0, 0, EchoMode::None, "secret", "secret", 6, ">"},
      {"scrolls to keep the cursor in view", 0, 5, EchoMode::Normal, "abcdefgh", "abcdefgh", 8,
       "> defgh"},
      {"scrolls back at home", 0, 5, EchoMode::Normal, "abcdefgh<home>", "abcdefgh", 0, "> abcde"},
      {"pads to its width", 0, 6, EchoMode::Normal, "ab", "ab", 2, "> ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextInput in;
    in.char_limit = c.limit;
    in.width = c.width;
    in.echo = c.echo;
    (void)in.Focus();
    send(in, c.script);
    EXPECT_EQ(in.Value(), c.value);
    EXPECT_EQ(in.Position(), c.pos);
    EXPECT_EQ(Plain(in.View()), c.view);
    if (c.width > 0) {
      EXPECT_EQ(Width(in.View()), 2 + c.width + 1);
    }
  }
}

TEST(TextInput, PasteDropsLineBreaksAndKeepsTheLimit) {
  TextInput in;
  in.char_limit = 8;
  (void)in.Focus();
  (void)in.Update(PasteMsg{.text = "ab\r\ncd\tef\x1b[Agh"});
  EXPECT_EQ(in.Value(), "abcdef[A");
}

TEST(TextInput, IgnoresKeysWhenBlurredAndShowsPlaceholder) {
  TextInput in;
  in.placeholder = "you@example.com";
  send(in, "abc");
  EXPECT_EQ(in.Value(), "");
  EXPECT_EQ(Plain(in.View()), "> you@example.com");
  // Focused: the cursor sits on the placeholder's first character.
  (void)in.Focus();
  auto cells = Cells(in.View());
  EXPECT_TRUE(cells.At(2, 0).reverse);
  EXPECT_FALSE(cells.At(3, 0).reverse);
}

TEST(TextInput, CursorBlinksOnItsOwnTimerOnly) {
  TextInput in;
  Cmd blink = in.Focus();
  in.SetValue("ab");
  auto cursor_on = [&] { return Cells(in.View()).At(4, 0).reverse; };
  ASSERT_TRUE(cursor_on());
  Msg tick = Yield(blink).As<TimerMsg>()->fire({});
  TextInput other;
  (void)other.Focus();
  Msg foreign = Yield(other.Blink()).As<TimerMsg>()->fire({});

  EXPECT_FALSE(in.Update(foreign));
  EXPECT_TRUE(cursor_on());
  Cmd next = in.Update(tick);
  EXPECT_FALSE(cursor_on());
  EXPECT_TRUE(Yield(next).Is<TimerMsg>());  // the blink goes on
  // Typing shows the cursor again and starts a new chain; the old one ends.
  (void)in.Update(KeyMsg{.key = "c", .text = true});
  EXPECT_TRUE(Cells(in.View()).At(5, 0).reverse);
  EXPECT_FALSE(in.Update(tick));
}

TEST(TextArea, EditsLinesAndScrolls) {
  TextArea ta;
  ta.width = 6;
  ta.height = 2;
  (void)ta.Focus();
  send(ta, "ab<enter>cd<enter>ef<up><end><backspace>");
  EXPECT_EQ(ta.Value(), "ab\nc\nef");
  EXPECT_EQ(ta.Row(), 1);
  EXPECT_EQ(Plain(ta.View()), "c\nef");
  send(ta, "<up>");  // scrolls to keep the cursor in view
  EXPECT_EQ(Plain(ta.View()), "ab\nc");
  send(ta, "<down><home><backspace>");  // joins with the line above
  EXPECT_EQ(ta.Value(), "abc\nef");
  (void)ta.Update(PasteMsg{.text = "1\r\n2"});
  EXPECT_EQ(ta.Value(), "ab1\n2c\nef");
  EXPECT_EQ(ta.LineCount(), 3);
}

TEST(TextArea, LimitCountsLineBreaks) {
  TextArea ta;
  ta.char_limit = 4;
  (void)ta.Focus();
  send(ta, "ab<enter>cdef");
  EXPECT_EQ(ta.Value(), "ab\nc");
}

TEST(Viewport, ScrollsByKeysAndWheel) {
  Viewport vp;
  vp.width = 4;
  vp.height = 3;
  vp.SetContent("l0\nl1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9");
  const struct {
    Msg msg;
    int y;
  } steps[] = {
      {KeyMsg{.key = "j"}, 1},
      {KeyMsg{.key = "pgdown"}, 4},
      {KeyMsg{.key = "end"}, 7},
      {KeyMsg{.key = "down"}, 7},
      {KeyMsg{.key = "ctrl+u"}, 6},
      {MouseMsg{.button = "wheel up"}, 3},
      {KeyMsg{.key = "home"}, 0},
      {KeyMsg{.key = "up"}, 0},
      {MouseMsg{.button = "wheel down"}, 3},
  };
  for (const auto& s : steps) {
    (void)vp.Update(s.msg);
    EXPECT_EQ(vp.YOffset(), s.y);
  }
  EXPECT_EQ(vp.View(), "l3  \nl4  \nl5  ");
  vp.SetContent("short");  // less content: the offset comes back
  EXPECT_EQ(vp.YOffset(), 0);
  EXPECT_EQ(vp.View(), "shor\n    \n    ");
}

TEST(Table, MovesSelectsAndScrolls) {
  Table t;
  t.SetColumns({{"#", 2}, {"Name", 6}});
  std::vector<Table::Row> rows;
  for (int i = 1; i <= 6; ++i) rows.push_back({std::to_string(i), "server-" + std::to_string(i)});
  t.SetRows(rows);
  t.SetHeight(3);
  t.styles.selected = Style().Background(Hex("#3B82F6"));
  (void)t.Update(KeyMsg{.key = "j"});  // not focused
  EXPECT_EQ(t.Cursor(), 0);
  t.Focus();
  send(t, "jjjj");
  EXPECT_EQ(t.Cursor(), 4);
  EXPECT_EQ(Plain(t.View()),
            " #   Name\n"
            " 3   serve…\n"
            " 4   serve…\n"
            " 5   serve…");
  auto cells = Cells(t.View());
  EXPECT_EQ(cells.At(1, 3).bg, Hex("#3B82F6"));  // the selected row
  EXPECT_FALSE(cells.At(1, 2).bg.has_value());

  // A screen's own key map: "g" no longer jumps, "home" does.
  t.keys.goto_top = {"home"};
  send(t, "g");
  EXPECT_EQ(t.Cursor(), 4);
  send(t, "<home>");
  EXPECT_EQ(t.Cursor(), 0);

  t.SetRows({{"1", "a"}});
  send(t, "<end>");
  EXPECT_EQ(t.Cursor(), 0);
  t.SetRows({});
  EXPECT_EQ(t.Selected(), nullptr);
}

TEST(Spinner, AdvancesOnItsOwnTickOnly) {
  Spinner a, b;
  Msg tick_a = Yield(a.Start()).As<TimerMsg>()->fire({});
  Msg tick_b = Yield(b.Start()).As<TimerMsg>()->fire({});
  EXPECT_EQ(Plain(a.View()), "⠋");
  EXPECT_FALSE(a.Update(tick_b));
  EXPECT_TRUE(a.Update(tick_a));
  EXPECT_EQ(Plain(a.View()), "⠙");
  a.Stop();
  EXPECT_FALSE(a.Update(tick_a));
}

}  // namespace
}  // namespace kv::tui
