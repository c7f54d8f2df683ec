// Multi-line text editing with a cursor, scrolling that keeps the cursor in view, and pasted
// text with line breaks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/runtime/msg.h"
#include "tui/style/style.h"

namespace kv::tui {

class TextArea {
 public:
  int width = 40;      // cells per line shown
  int height = 6;      // lines shown
  int char_limit = 0;  // characters, line breaks included; 0: no limit
  std::string placeholder;
  Style text_style;
  Style cursor_style = Style().Reverse();
  Style placeholder_style = Style().Foreground(Hex("#737373"));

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

  // Keys and pasted text while focused.
  Cmd Update(const Msg& msg);
  // Exactly `height` lines of `width` cells.
  std::string View() const;

 private:
  using Line = std::vector<std::string>;
  int count() const;
  void insert(const std::vector<std::string>& chars);
  void follow();
  Line& line() { return lines_[static_cast<size_t>(row_)]; }

  std::vector<Line> lines_{Line{}};
  int row_ = 0;
  int col_ = 0;
  int top_ = 0;   // first line shown
  int left_ = 0;  // first column shown
  bool focused_ = false;
};

}  // namespace kv::tui
