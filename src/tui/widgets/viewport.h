// A scrollable window over long text: lines up and down, pages, half pages, top and bottom,
// and the mouse wheel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/runtime/msg.h"

namespace kv::tui {

class Viewport {
 public:
  int width = 0;   // cells; lines are cut to it and padded to it (0: as they are)
  int height = 0;  // rows shown
  int wheel_lines = 3;

  void SetContent(std::string_view text);
  int TotalLines() const { return static_cast<int>(lines_.size()); }
  int YOffset() const { return y_; }
  void SetYOffset(int y);
  bool AtTop() const { return y_ <= 0; }
  bool AtBottom() const { return y_ >= maxOffset(); }

  void LineUp(int n) { SetYOffset(y_ - n); }
  void LineDown(int n) { SetYOffset(y_ + n); }
  void PageUp() { LineUp(height); }
  void PageDown() { LineDown(height); }
  void HalfPageUp() { LineUp(height / 2); }
  void HalfPageDown() { LineDown(height / 2); }
  void GotoTop() { SetYOffset(0); }
  void GotoBottom() { SetYOffset(maxOffset()); }

  // Keys: up/k, down/j, pgup/b, pgdown/f/space, ctrl+u/u, ctrl+d/d, home/g, end/G; the wheel.
  Cmd Update(const Msg& msg);
  // Exactly `height` lines (when it is above 0).
  std::string View() const;

 private:
  int maxOffset() const;

  std::vector<std::string> lines_;
  int y_ = 0;
};

}  // namespace kv::tui
