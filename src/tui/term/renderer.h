// Draws views on the terminal: each frame is compared with the last one line by line and only
// the lines that changed are written again. A size change repaints everything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::tui {

class Renderer {
 public:
  // The terminal's size in cells; the next frame is drawn whole.
  void Resize(int width, int height);
  // The next frame is drawn whole.
  void Invalidate() { full_ = true; }
  // The bytes that turn the screen from the last frame into `view` ("" when nothing changed).
  // Lines beyond the height are left out and lines are cut at the width.
  std::string Render(std::string_view view);

 private:
  int width_ = 0;
  int height_ = 0;
  bool full_ = true;
  std::vector<std::string> lines_;
};

}  // namespace kv::tui
