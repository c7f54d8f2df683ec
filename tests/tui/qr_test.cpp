// QR codes drawn in the terminal: the symbol's structure (size, finder patterns, error
// correction level) and its half-block drawing.
#include "tui/widgets/qr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/style/text.h"
#include "tui_support.h"

namespace kv::tui {
namespace {

using Modules = std::vector<std::vector<bool>>;

// The 7×7 finder pattern with its top-left module at (y, x): a dark ring, a light ring and a
// dark 3×3 core.
bool finderAt(const Modules& m, int y, int x) {
  for (int dy = 0; dy < 7; ++dy) {
    for (int dx = 0; dx < 7; ++dx) {
      const bool ring = dy == 0 || dy == 6 || dx == 0 || dx == 6;
      const bool core = dy >= 2 && dy <= 4 && dx >= 2 && dx <= 4;
      if (m[static_cast<size_t>(y + dy)][static_cast<size_t>(x + dx)] != (ring || core)) {
        return false;
      }
    }
  }
  return true;
}

// The error correction level from the format information beside the top-left finder
// (0: M, 1: L, 2: H, 3: Q).
int eccLevel(const Modules& m) {
  auto at = [&](int y, int x) { return m[static_cast<size_t>(y)][static_cast<size_t>(x)]; };
  // Bits 0..5 down column 8, bits 6 and 7 skip the timing row, bits 8..14 leftwards on row 8.
  const int cells[15][2] = {{0, 8}, {1, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 8}, {7, 8}, {8, 8},
                            {8, 7}, {8, 5}, {8, 4}, {8, 3}, {8, 2}, {8, 1}, {8, 0}};
  int format = 0;
  for (int i = 0; i < 15; ++i) {
    if (at(cells[i][0], cells[i][1])) format |= 1 << i;
  }
  format ^= 0x5412;  // the mask every symbol applies to its format bits
  return (format >> 13) & 3;
}

TEST(QRTest, EncodesAtLevelLWithTheThreeFinderPatterns) {
  struct Case {
    std::string text;
    int version;  // the smallest that holds the text as bytes at level L
  };
  const Case cases[] = {
      {"https://farwire.net/connect?state=st-1", 3},
      {"x", 1},
      {std::string(200, 'a'), 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Modules m = qrModules(c.text, 0);
    const int n = 4 * c.version + 17;
    ASSERT_EQ(m.size(), static_cast<size_t>(n));
    for (const auto& row : m) ASSERT_EQ(row.size(), static_cast<size_t>(n));
    EXPECT_TRUE(finderAt(m, 0, 0));
    EXPECT_TRUE(finderAt(m, 0, n - 7));
    EXPECT_TRUE(finderAt(m, n - 7, 0));
    EXPECT_FALSE(finderAt(m, n - 7, n - 7));
    EXPECT_EQ(eccLevel(m), 1);
  }
}

TEST(QRTest, BorderIsLight) {
  Modules bare = qrModules("border", 0);
  Modules framed = qrModules("border", 4);
  ASSERT_EQ(framed.size(), bare.size() + 8);
  for (size_t y = 0; y < framed.size(); ++y) {
    for (size_t x = 0; x < framed.size(); ++x) {
      const bool inside = y >= 4 && x >= 4 && y < bare.size() + 4 && x < bare.size() + 4;
      EXPECT_EQ(framed[y][x], inside && bare[y - 4][x - 4]) << y << "," << x;
    }
  }
}

TEST(QRTest, DrawsTwoModuleRowsPerLineWithAKeptBorderOfTwo) {
  const std::string url = "http://127.0.0.1:4100";
  Modules m = qrModules(url, 2);
  const int size = static_cast<int>(m.size());
  std::string drawn = renderQR(url);
  ASSERT_FALSE(drawn.empty());
  EXPECT_NE(drawn.back(), '\n');
  auto lines = Lines(Strip(drawn));
  // An odd number of rows: the last line holds one.
  ASSERT_EQ(static_cast<int>(lines.size()), (size + 1) / 2);
  auto screen = testing::Cells(drawn);
  const Color black = *Color::Parse("#000000");
  const Color white = *Color::Parse("#FFFFFF");
  for (int line = 0; line < static_cast<int>(lines.size()); ++line) {
    EXPECT_EQ(Width(lines[static_cast<size_t>(line)]), size);
    for (int x = 0; x < size; ++x) {
      const auto& cell = screen.At(x, line);
      const int upper = 2 * line;
      const int lower = upper + 1;
      ASSERT_EQ(cell.ch, "▀");
      EXPECT_EQ(cell.fg, m[static_cast<size_t>(upper)][static_cast<size_t>(x)] ? black : white);
      const bool lower_dark = lower < size && m[static_cast<size_t>(lower)][static_cast<size_t>(x)];
      EXPECT_EQ(cell.bg, lower_dark ? black : white) << line << "," << x;
    }
  }
}

TEST(QRTest, TextThatCannotBeEncodedGivesNothing) {
  EXPECT_EQ(renderQR(std::string(5000, 'z')), "");  // beyond the largest symbol
  EXPECT_EQ(renderQR(std::string("a\0b", 3)), "");
  EXPECT_TRUE(qrModules(std::string(5000, 'z'), 4).empty());
}

}  // namespace
}  // namespace kv::tui
