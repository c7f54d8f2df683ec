#include "tui/term/renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/style/style.h"
#include "tui_support.h"

namespace kv::tui {
namespace {

using testing::VirtualScreen;

TEST(Renderer, RewritesOnlyTheLinesThatChanged) {
  const struct {
    const char* name;
    std::string view;
    std::string screen;        // what the terminal shows afterwards
    std::vector<int> touched;  // rows written
  } frames[] = {
      {"first frame is drawn whole", "one\ntwo\nthree", "one\ntwo\nthree", {0, 1, 2}},
      {"same frame writes nothing", "one\ntwo\nthree", "one\ntwo\nthree", {}},
      {"one changed line", "one\n2\nthree", "one\n2\nthree", {1}},
      {"a shorter line is erased to its end", "one\n2\nth", "one\n2\nth", {2}},
      {"lines gone from the view are cleared", "one", "one", {1, 2}},
      {"new lines below", "one\n\nfour", "one\n\nfour", {2}},
      {"cut at the width, wide characters whole",
       "0123456789AB\n日本語日本語",
       "0123456789\n日本語日本",
       {0, 1, 2}},
      {"cut at the height", "a\nb\nc\nd\ne\nf", "a\nb\nc\nd", {0, 1, 2, 3}},
  };
  Renderer r;
  r.Resize(10, 4);
  VirtualScreen screen(10, 4);
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    screen.Apply(r.Render(f.view));
    EXPECT_EQ(screen.Text(), f.screen);
    EXPECT_EQ(screen.Touched(), f.touched);
  }
}

TEST(Renderer, FullWidthLineKeepsItsLastCell) {
  Renderer r;
  r.Resize(4, 2);
  VirtualScreen screen(4, 2);
  screen.Apply(r.Render("abcd\nxy"));
  screen.Apply(r.Render("wxyz\nxy"));
  EXPECT_EQ(screen.Text(), "wxyz\nxy");
}

TEST(Renderer, ResizeRepaintsEverythingAndStylesDoNotLeak) {
  Renderer r;
  r.Resize(20, 3);
  VirtualScreen small(20, 3);
  std::string view = Style().Bold().Render("head") + "\nbody";
  small.Apply(r.Render(view));
  EXPECT_TRUE(r.Render(view).empty());

  r.Resize(30, 5);
  VirtualScreen big(30, 5);  // a fresh terminal: only a full repaint shows everything
  big.Apply(r.Render(view));
  EXPECT_EQ(big.Text(), "head\nbody");
  EXPECT_TRUE(big.At(0, 0).bold);
  EXPECT_FALSE(big.At(0, 1).bold);
}

TEST(Renderer, OnlyColoursReachTheTerminal) {
  Renderer r;
  r.Resize(20, 3);
  // A view that text from outside got into unfiltered: it may colour, but not clear the screen,
  // set the title or leave the alternate screen.
  std::string out = r.Render(Style().Bold().Render("head") + "\nx\x1b[2J\x1b]0;t\ay\x1b[?1049l");
  const std::string repaint = "\x1b[0m\x1b[H\x1b[2J";  // the renderer's own, first frame only
  ASSERT_TRUE(out.starts_with(repaint));
  const std::string rest = out.substr(repaint.size());
  for (const char* bad : {"\x1b[2J", "\x1b]", "\a", "?1049"}) {
    EXPECT_EQ(rest.find(bad), std::string::npos) << bad;
  }
  VirtualScreen screen(20, 3);
  screen.Apply(out);
  EXPECT_EQ(screen.Text(), "head\nxy");
  EXPECT_TRUE(screen.At(0, 0).bold);
}

}  // namespace
}  // namespace kv::tui
