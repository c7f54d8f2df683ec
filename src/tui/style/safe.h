// Text from outside the program (server names, console lines, account and daemon replies)
// reaches the screen only through these: whatever it holds can neither move the cursor, clear
// the screen, set the window title nor change colours.
#pragma once

#include <string>
#include <string_view>

namespace kv::tui {

// `outside` as plain text: every escape sequence (CSI, OSC, DCS, SOS, PM, APC and the short
// ones, also in their 8-bit forms) and every other control character removed; a tab becomes
// four spaces, a carriage return nothing, invalid UTF-8 U+FFFD, and the marks that reorder
// text (bidirectional overrides and isolates) are dropped. Line breaks stay.
std::string SafeText(std::string_view outside);
// SafeText for one line: a line break becomes one space.
std::string SafeLine(std::string_view outside);
// The program's own view made fit for the terminal: SGR sequences (colours, bold, underline)
// and line breaks stay, every other escape sequence and control character goes. The renderer
// applies it to every line it writes, behind SafeText.
std::string ScreenSafe(std::string_view view);

}  // namespace kv::tui
