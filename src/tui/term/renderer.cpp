#include "tui/term/renderer.h"

#include "tui/style/text.h"

namespace kv::tui {

void Renderer::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  full_ = true;
}

std::string Renderer::Render(std::string_view view) {
  std::vector<std::string> next;
  size_t start = 0;
  while (height_ <= 0 || static_cast<int>(next.size()) < height_) {
    size_t nl = view.find('\n', start);
    std::string_view line = view.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    next.push_back(width_ > 0 ? Truncate(line, width_) : std::string(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  std::string out;
  const bool full = full_;
  if (full) out += "\x1b[0m\x1b[H\x1b[2J";
  size_t rows = std::max(next.size(), full ? 0 : lines_.size());
  for (size_t r = 0; r < rows; ++r) {
    const std::string empty;
    const std::string& now = r < next.size() ? next[r] : empty;
    if (full ? now.empty() : (r < lines_.size() ? lines_[r] : empty) == now) continue;
    out += "\x1b[";
    out += std::to_string(r + 1);
    out += ";1H";
    out += now;
    // Erasing after a line that fills the row would erase its last cell.
    out += Width(now) < width_ || width_ <= 0 ? "\x1b[0m\x1b[K" : "\x1b[0m";
  }
  lines_ = std::move(next);
  full_ = false;
  return out;
}

}  // namespace kv::tui
