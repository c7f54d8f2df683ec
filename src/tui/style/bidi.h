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
// nothing: the screen stays laid out left to right, each stretch of right-to-left text is
// turned around (numbers in it keep their own order, brackets in it are mirrored) and Arabic
// letters take their joined forms. Every character keeps its colours and its cells, so the
// line is as wide as before. A line without right-to-left text comes back unchanged.
std::string VisualLine(std::string_view line);

}  // namespace kv::tui
