// Measuring and arranging styled text. Widths are display widths in terminal cells: escape
// sequences count nothing, wide characters (CJK, emoji, flag pairs) two cells, combining marks
// nothing; text is cut only between whole characters and never inside an escape sequence.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::tui {

// Where a block or line goes inside more room: left/top, centre, right/bottom.
enum class Pos { Start, Center, End };

// The display width of a text: that of its widest line.
int Width(std::string_view text);
// Number of lines (one more than the line breaks).
int Height(std::string_view text);
// The text without its escape sequences.
std::string Strip(std::string_view text);
// The lines of a text, split at "\n".
std::vector<std::string> Lines(std::string_view text);

// The first `width` cells of one line. A wide character that would straddle the edge is left
// out; escape sequences before the cut are kept, and styling is reset after a cut.
std::string Truncate(std::string_view line, int width);
// Every line wrapped at spaces to at most `width` cells; a word longer than that is broken.
std::string Wrap(std::string_view text, int width);
// `n` spaces.
std::string Spaces(int n);

// Blocks side by side: each is padded to its own width, shorter ones to the tallest height,
// placed by `v` (Start = top).
std::string JoinHorizontal(Pos v, const std::vector<std::string>& blocks);
// Blocks one under another, every line padded to the widest, placed by `h` (Start = left).
std::string JoinVertical(Pos h, const std::vector<std::string>& blocks);
// The block inside a `width` × `height` area, every line padded to the width and the area filled
// with blank lines; a block larger than the area keeps its size along that axis.
std::string Place(int width, int height, Pos h, Pos v, std::string_view block);

}  // namespace kv::tui
