// QR codes in the terminal: two module rows per text line, drawn with the upper half block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::tui {

// The modules of `text` encoded at error-correction level L, row by row (true: dark), with a
// light border of `border` modules on every side; empty when the text cannot be encoded.
std::vector<std::vector<bool>> qrModules(std::string_view text, int border);

// The code of `text` with a light border of 2 modules: each line holds two module rows, each
// cell is "▀" with the upper module as its foreground and the lower one as its background
// (black for dark, white for light). No line break after the last line; "" on failure.
std::string renderQR(std::string_view text);

}  // namespace kv::tui
