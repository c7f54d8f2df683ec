#include "tui/widgets/viewport.h"

#include <algorithm>

#include "tui/style/text.h"

namespace kv::tui {

void Viewport::SetContent(std::string_view text) {
  lines_ = Lines(text);
  if (y_ > maxOffset()) GotoBottom();
}

int Viewport::maxOffset() const { return std::max(0, TotalLines() - std::max(height, 0)); }

void Viewport::SetYOffset(int y) { y_ = std::clamp(y, 0, maxOffset()); }

Cmd Viewport::Update(const Msg& msg) {
  if (auto* m = msg.As<MouseMsg>()) {
    if (m->button == "wheel up") LineUp(wheel_lines);
    if (m->button == "wheel down") LineDown(wheel_lines);
    return {};
  }
  auto* k = msg.As<KeyMsg>();
  if (k == nullptr) return {};
  const std::string& key = k->key;
  if (key == "up" || key == "k") {
    LineUp(1);
  } else if (key == "down" || key == "j") {
    LineDown(1);
  } else if (key == "pgup" || key == "b") {
    PageUp();
  } else if (key == "pgdown" || key == "f" || key == " ") {
    PageDown();
  } else if (key == "ctrl+u" || key == "u") {
    HalfPageUp();
  } else if (key == "ctrl+d" || key == "d") {
    HalfPageDown();
  } else if (key == "home" || key == "g") {
    GotoTop();
  } else if (key == "end" || key == "G") {
    GotoBottom();
  }
  return {};
}

std::string Viewport::View() const {
  std::string out;
  int rows = height > 0 ? height : TotalLines();
  for (int r = 0; r < rows; ++r) {
    if (r > 0) out += '\n';
    size_t i = static_cast<size_t>(y_ + r);
    std::string line = i < lines_.size() ? lines_[i] : "";
    if (width > 0) {
      line = Truncate(line, width);
      line += Spaces(width - Width(line));
    }
    out += line;
  }
  return out;
}

}  // namespace kv::tui
