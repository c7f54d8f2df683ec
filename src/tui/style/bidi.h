// Right-to-left text on a terminal. Most terminals (Windows Terminal, the Windows console,
// xterm, tmux) draw the characters of a line left to right in the order they arrive and join
// no Arabic letters, so a line is sent in the order it is to be seen, with the letters in the
// forms that join them. Terminals that reorder by themselves are told not to (explicit mode,
// see Terminal::kEnter), so they show the line as sent too.
#pragma once

#include <string>
#include <string_view>

namespace kv::tui {

// `line` (one screen line with colour sequences) as it is to be seen on a terminal that reorders
// nothing. The screen stays laid out left to right: its fields (text between column gaps of two
// blanks or more and frame lines) stay in their places, and each field is read as a paragraph
// of its own, right to left when its first letter is. Right-to-left text in it is turned
// around (numbers and left-to-right words in it keep their own order, brackets are mirrored and
// pair up) and Arabic letters take their joined forms, lam and alef as their ligature. Every
// character keeps its colours and the line its width in cells. A line without right-to-left
// text comes back unchanged.
std::string VisualLine(std::string_view line);

}  // namespace kv::tui
