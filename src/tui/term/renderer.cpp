#include "tui/term/renderer.h"

#include <algorithm>

#include "tui/style/bidi.h"
#include "tui/style/safe.h"
#include "tui/style/text.h"

namespace kv::tui {

void Renderer::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  full_ = true;
}

std::string Renderer::Render(std::string_view view) {
  std::vector<std::string_view> next;
  size_t start = 0;
  while (height_ <= 0 || static_cast<int>(next.size()) < height_) {
    size_t nl = view.find('\n', start);
    std::string_view line = view.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    next.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  std::string out;
  const bool full = full_;
  if (full) out += "\x1b[0m\x1b[H\x1b[2J";
  const size_t rows = std::max(next.size(), full ? 0 : lines_.size());
  for (size_t r = 0; r < rows; ++r) {
    std::string_view now = r < next.size() ? next[r] : std::string_view();
    std::string_view before = r < lines_.size() ? std::string_view(lines_[r]) : std::string_view();
    if (full ? now.empty() : before == now) continue;
    out += "\x1b[";
    out += std::to_string(r + 1);
    out += ";1H";
    if (!full) out += "\x1b[2K";  // the line goes whole, so what it leaves is erased first
    // Only colours reach the terminal: nothing in a view may move the cursor, clear the
    // screen or set the title, whatever text slipped into it.
    // Right-to-left text goes out in the order it is seen (see tui/style/bidi.h).
    std::string safe = VisualLine(ScreenSafe(now));
    // A cell takes at least one byte, so only a line longer in bytes may need cutting.
    if (width_ > 0 && safe.size() > static_cast<size_t>(width_)) {
      out += Truncate(safe, width_);
    } else {
      out += safe;
    }
    out += "\x1b[0m";
  }
  lines_.resize(next.size());
  for (size_t r = 0; r < next.size(); ++r) {
    if (lines_[r] != next[r]) lines_[r].assign(next[r]);
  }
  full_ = false;
  return out;
}

}  // namespace kv::tui
