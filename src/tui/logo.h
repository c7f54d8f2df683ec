// The product name drawn large for a width, and centring of lines and blocks.
#pragma once

#include <string>
#include <string_view>

#include "tui/styles.h"

namespace kv::tui {

// The wide logo when it fits in `width`, else the wordmark, else the plain name; centred.
std::string kestrovaLogo(int width, const Styles& styles);
// Six lines of block letters with double-line shadows; "" when `width` is narrower than its
// first line.
std::string wideKestrovaLogo(int width, const Styles& styles);
// Five lines of 4×5 block glyphs; below their width the plain name in AccentBold.
std::string kestrovaWordmark(int width, const Styles& styles);

// The text preceded by (width − its width) / 2 blanks when it is narrower than `width`
// (widest line; for one line of text).
std::string centerLine(std::string_view text, int width);
// Every line centred on its own.
std::string centerBlock(std::string_view text, int width);

}  // namespace kv::tui
