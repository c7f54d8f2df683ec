#include "tui/term/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::tui {
namespace {

// One event as text: "key:ctrl+c", "text:a", "mouse:left press 4,9 ctrl", "paste:…".
std::string describe(const InputEvent& e) {
  if (auto* k = std::get_if<KeyMsg>(&e)) return (k->text ? "text:" : "key:") + k->key;
  if (auto* p = std::get_if<PasteMsg>(&e)) return "paste:" + p->text;
  const auto& m = std::get<MouseMsg>(e);
  static const char* kActions[] = {"press", "release", "motion"};
  std::string s = "mouse:" + m.button + " " + kActions[static_cast<int>(m.action)] + " " +
                  std::to_string(m.x) + "," + std::to_string(m.y);
  if (m.ctrl) s += " ctrl";
  if (m.alt) s += " alt";
  if (m.shift) s += " shift";
  return s;
}

std::vector<std::string> describeAll(const std::vector<InputEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> reads;  // bytes of each read, in order
  std::vector<std::string> want;   // events after the reads, before any time-out
  std::vector<std::string> after_timeout = {};
};

TEST(InputDecoder, DecodesFromTable) {
  const Case cases[] = {
      {"printable", {"aZ~"}, {"text:a", "text:Z", "text:~"}},
      {"space bar", {" "}, {"text: "}},
      {"controls",
       {"\r\t\x7f\x03\x11\x08"},
       {"key:enter", "key:tab", "key:backspace", "key:ctrl+c", "key:ctrl+q", "key:ctrl+h"}},
      {"lone ESC waits for the time-out", {"\x1b"}, {}, {"key:esc"}},
      {"ESC as alt prefix", {"\x1bx"}, {"key:alt+x"}},
      {"alt with ctrl", {"\x1b\x03"}, {"key:ctrl+alt+c"}},
      {"alt with a UTF-8 key", {"\x1b\xc3\xa9"}, {"key:alt+é"}},
      {"two ESCs", {"\x1b\x1b"}, {}, {"key:alt+esc"}},
      {"alt before a sequence", {"\x1b\x1b[A"}, {"key:alt+up"}},
      {"three ESCs", {"\x1b\x1b\x1b"}, {"key:esc"}, {"key:alt+esc"}},
      {"ESC before alt+up", {"\x1b\x1b\x1b[A"}, {"key:esc", "key:alt+up"}},
      {"arrows", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, {"key:up", "key:down", "key:right", "key:left"}},
      {"modified arrows",
       {"\x1b[1;5C\x1b[1;2D\x1b[1;3A\x1b[1;6B"},
       {"key:ctrl+right", "key:shift+left", "key:alt+up", "key:ctrl+shift+down"}},
      {"shift+tab", {"\x1b[Z"}, {"key:shift+tab"}},
      {"tilde keys",
       {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[1~\x1b[4~\x1b[7~\x1b[8~"},
       {"key:insert", "key:delete", "key:pgup", "key:pgdown", "key:home", "key:end", "key:home",
        "key:end"}},
      {"home and end letters", {"\x1b[H\x1b[F"}, {"key:home", "key:end"}},
      {"function keys",
       {"\x1b[11~\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~"},
       {"key:f1", "key:f5", "key:f6", "key:f10", "key:f11", "key:f12"}},
      {"modified function keys",
       {"\x1b[13;2~\x1b[1;2R\x1b[15;5~"},
       {"key:shift+f3", "key:shift+f3", "key:ctrl+f5"}},
      {"SS3 keys", {"\x1bOP\x1bOS\x1bOA\x1bOH"}, {"key:f1", "key:f4", "key:up", "key:home"}},
      {"SGR mouse",
       {"\x1b[<0;5;10M\x1b[<0;5;10m\x1b[<2;1;1M\x1b[<1;3;3M"},
       {"mouse:left press 4,9", "mouse:left release 4,9", "mouse:right press 0,0",
        "mouse:middle press 2,2"}},
      {"mouse motion",
       {"\x1b[<32;6;10M\x1b[<35;7;10M"},
       {"mouse:left motion 5,9", "mouse:none motion 6,9"}},
      {"mouse wheel",
       {"\x1b[<64;1;2M\x1b[<65;1;2M"},
       {"mouse:wheel up press 0,1", "mouse:wheel down press 0,1"}},
      {"mouse modifiers",
       {"\x1b[<16;3;4M\x1b[<12;3;4M"},
       {"mouse:left press 2,3 ctrl", "mouse:left press 2,3 alt shift"}},
      {"bracketed paste keeps its bytes",
       {"\x1b[200~hi\x1b[Ayo\r\n\x1b[201~a"},
       {"paste:hi\x1b[Ayo\r\n", "text:a"}},
      {"paste split across reads",
       {"\x1b[200~one ", "two\x1b[20", "1~b"},
       {"paste:one two", "text:b"}},
      {"paste end marker lookalike", {"\x1b[200~a\x1b[20x\x1b[201~"}, {"paste:a\x1b[20x"}},
      {"UTF-8", {"é日本🇬"}, {"text:é", "text:日", "text:本", "text:🇬"}},
      {"UTF-8 split across reads", {"\xe6\x97", "\xa5"}, {"text:日"}},
      {"invalid bytes are dropped",
       {"\xff"
        "a\xc3(b"},
       {"text:a", "text:(", "text:b"}},
      {"unfinished UTF-8 is dropped on time-out", {"\xc3"}, {}, {}},
      {"unfinished CSI settles as alt+[", {"\x1b["}, {}, {"key:alt+["}},
      {"unfinished sequence then more input", {"\x1b[1;", "5A"}, {"key:ctrl+up"}},
      {"unknown sequences are skipped", {"\x1b[I\x1b[99~\x1b[?1;2cq"}, {"text:q"}},
      {"several in one read", {"ab\x1b[Ac"}, {"text:a", "text:b", "key:up", "text:c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputDecoder d;
    std::vector<std::string> got;
    for (const auto& r : c.reads) {
      auto events = describeAll(d.Feed(r));
      got.insert(got.end(), events.begin(), events.end());
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(describeAll(d.Timeout()), c.after_timeout);
    EXPECT_FALSE(d.Pending());
  }
}

// A paste or a program can send any number of ESCs in a row; each must cost the same.
TEST(InputDecoder, ALongRunOfEscapesIsReadWithoutRecursion) {
  InputDecoder d;
  auto events = describeAll(d.Feed(std::string(200'000, '\x1b') + "[A"));
  ASSERT_EQ(events.size(), 199'999u);
  EXPECT_EQ(events.front(), "key:esc");
  EXPECT_EQ(events.back(), "key:alt+up");
  EXPECT_FALSE(d.Pending());
}

TEST(InputDecoder, PendingOnlyForWhatATimeOutSettles) {
  InputDecoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  // The rest of the sequence arrives before the time-out: one key, nothing left.
  EXPECT_EQ(describeAll(d.Feed("[B")), std::vector<std::string>{"key:down"});
  EXPECT_FALSE(d.Pending());
  // An open paste is not settled by time; it waits for its end marker.
  EXPECT_TRUE(d.Feed("\x1b[200~abc").empty());
  EXPECT_FALSE(d.Pending());
  EXPECT_TRUE(d.Timeout().empty());
  EXPECT_EQ(describeAll(d.Feed("\x1b[201~")), std::vector<std::string>{"paste:abc"});
}

}  // namespace
}  // namespace kv::tui
