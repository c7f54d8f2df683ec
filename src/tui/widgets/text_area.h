// Multi-line text editing with a cursor, scrolling that keeps the cursor in view, and pasted
// text with line breaks. Optionally a gutter of line numbers, soft wrapping of long lines, and
// a file's text kept as written (tabs, other control characters and bytes that are not UTF-8
// survive a load and save unchanged).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/runtime/msg.h"
#include "tui/style/style.h"

namespace kv::tui {

class TextArea {
 public:
  // The tallest area the widget draws.
  static constexpr int kMaxHeight = 99;

  int width = 40;      // cells per line shown, the line numbers included
  int height = 6;      // lines shown
  int char_limit = 0;  // characters, line breaks included; 0: no limit
  bool line_numbers = false;
  bool soft_wrap = false;      // long lines continue on the next rows instead of scrolling sideways
  bool keep_controls = false;  // SetValue and pastes keep tabs, controls, CRs and raw bytes
  int tab_width = 4;           // cells a tab takes
  std::string placeholder;
  Style text_style;
  Style cursor_style = Style().Reverse();
  Style placeholder_style = Style().Foreground(Hex("#737373"));
  Style line_number_style = Style().Foreground(Hex("#737373"));

  Cmd Focus();
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  // The text, lines joined with "\n".
  std::string Value() const;
  // Replaces the text (cut to the limit); the cursor goes to its end.
  void SetValue(std::string_view text);
  int Row() const { return row_; }
  int Column() const { return col_; }
  int LineCount() const { return static_cast<int>(lines_.size()); }
  // Characters of the whole text, line breaks included.
  int Length() const { return count(); }
  // The cursor's column within its display row (0-based): with soft wrapping a continued line
  // counts from the start of its row.
  int DisplayColumn() const;
  // Moves the cursor to `row` and `col` (characters), both clamped into the text.
  void SetCursor(int row, int col);
  // Goes up by one with every change of the text (not with cursor moves).
  std::uint64_t Revision() const { return revision_; }

  // Keys and pasted text while focused; a paste's line breaks (CR, CR LF or LF) break the line.
  Cmd Update(const Msg& msg);
  // Exactly `height` lines of `width` cells.
  std::string View() const;

 private:
  using Line = std::vector<std::string>;
  int count() const;
  std::vector<std::string> chars(std::string_view text) const;
  void insert(const std::vector<std::string>& chars);
  void follow();
  Line& line() { return lines_[static_cast<size_t>(row_)]; }
  int gutter() const;
  int textWidth() const;
  int cells(const std::string& ch) const;
  std::string shown(const std::string& ch) const;
  // Where the display rows of line `i` begin (character indexes); the end of the line counts
  // as one cell, so the cursor always has room.
  std::vector<int> segments(int i) const;
  int segmentOf(int i, int col) const;
  std::string rowView(int i, int from, int to, int& used) const;

  std::vector<Line> lines_{Line{}};
  int row_ = 0;
  int col_ = 0;
  int top_ = 0;      // first line shown
  int top_seg_ = 0;  // its first display row shown (soft wrapping)
  int left_ = 0;     // first column shown (no soft wrapping)
  bool focused_ = false;
  std::uint64_t revision_ = 0;
};

}  // namespace kv::tui
