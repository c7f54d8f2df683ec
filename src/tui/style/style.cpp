#include "tui/style/style.h"

#include <fmt/format.h>

#include <algorithm>

namespace kv::tui {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string styleRepeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// `line` inside `prefix`…reset, with every reset inside it followed by the prefix again, so the
// outer style goes on after an inner styled part.
std::string wrapSGR(std::string_view prefix, std::string_view line) {
  std::string out(prefix);
  size_t start = 0;
  for (;;) {
    size_t a = line.find("\x1b[0m", start);
    size_t b = line.find("\x1b[m", start);
    size_t at = std::min(a, b);
    if (at == std::string_view::npos) break;
    size_t len = at == a ? 4 : 3;
    out.append(line.substr(start, at + len - start));
    out.append(prefix);
    start = at + len;
  }
  out.append(line.substr(start));
  out.append(kReset);
  return out;
}

}  // namespace

std::optional<Color> Color::Parse(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = digit(hex[static_cast<size_t>(i) + 1]);
    if (v[i] < 0) return std::nullopt;
  }
  return Color{static_cast<std::uint8_t>(v[0] * 16 + v[1]),
               static_cast<std::uint8_t>(v[2] * 16 + v[3]),
               static_cast<std::uint8_t>(v[4] * 16 + v[5])};
}

std::string Color::Hex() const { return fmt::format("#{:02X}{:02X}{:02X}", r, g, b); }

Border RoundedBorder() { return {"─", "─", "│", "│", "╭", "╮", "╰", "╯"}; }
Border NormalBorder() { return {"─", "─", "│", "│", "┌", "┐", "└", "┘"}; }

Style Style::Foreground(Color c) const {
  Style s = *this;
  s.fg_ = c;
  return s;
}
Style Style::Background(Color c) const {
  Style s = *this;
  s.bg_ = c;
  return s;
}
Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}
Style Style::Underline(bool on) const {
  Style s = *this;
  s.underline_ = on;
  return s;
}
Style Style::Reverse(bool on) const {
  Style s = *this;
  s.reverse_ = on;
  return s;
}
Style Style::Padding(int rows, int cols) const { return Padding(rows, cols, rows, cols); }
Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.pad_top_ = std::max(0, top);
  s.pad_right_ = std::max(0, right);
  s.pad_bottom_ = std::max(0, bottom);
  s.pad_left_ = std::max(0, left);
  return s;
}
Style Style::WithBorder(Border b, std::optional<Color> color, bool top, bool right, bool bottom,
                        bool left) const {
  Style s = *this;
  s.border_ = b;
  s.border_fg_ = color;
  s.border_sides_[0] = top;
  s.border_sides_[1] = right;
  s.border_sides_[2] = bottom;
  s.border_sides_[3] = left;
  return s;
}
Style Style::Width(int w) const {
  Style s = *this;
  s.width_ = std::max(0, w);
  return s;
}
Style Style::Align(Pos p) const {
  Style s = *this;
  s.align_ = p;
  return s;
}

std::string Style::sgr() const {
  std::string codes;
  auto add = [&](std::string_view c) {
    if (!codes.empty()) codes += ';';
    codes += c;
  };
  if (bold_) add("1");
  if (underline_) add("4");
  if (reverse_) add("7");
  if (fg_) add(fmt::format("38;2;{};{};{}", fg_->r, fg_->g, fg_->b));
  if (bg_) add(fmt::format("48;2;{};{};{}", bg_->r, bg_->g, bg_->b));
  if (codes.empty()) return "";
  return "\x1b[" + codes + "m";
}

std::string Style::Render(std::string_view text) const {
  std::string body(text);
  std::erase(body, '\r');
  int inner = width_ > 0 ? std::max(1, width_ - pad_left_ - pad_right_) : 0;
  if (inner > 0) body = Wrap(body, inner);
  auto lines = Lines(body);
  std::vector<int> widths;
  widths.reserve(lines.size());
  for (const auto& l : lines) widths.push_back(kv::tui::Width(l));
  int content_w = inner;
  if (content_w == 0) {
    for (int w : widths) content_w = std::max(content_w, w);
  }

  const std::string prefix = sgr();
  const int full_w = content_w + pad_left_ + pad_right_;
  std::vector<std::string> out;
  auto styled = [&](const std::string& s) { return prefix.empty() ? s : wrapSGR(prefix, s); };
  for (int i = 0; i < pad_top_; ++i) out.push_back(styled(Spaces(full_w)));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    int room = content_w - widths[i];
    int left = align_ == Pos::Start ? 0 : align_ == Pos::Center ? std::max(0, room) / 2 : room;
    std::string line = Spaces(pad_left_ + left) + l + Spaces(room - left + pad_right_);
    out.push_back(styled(line));
  }
  for (int i = 0; i < pad_bottom_; ++i) out.push_back(styled(Spaces(full_w)));

  if (border_) {
    const Border& b = *border_;
    std::string bp = border_fg_ ? Style().Foreground(*border_fg_).sgr() : "";
    auto paint = [&](const std::string& s) {
      return bp.empty() ? s : bp + s + std::string(kReset);
    };
    bool top = border_sides_[0], right = border_sides_[1], bottom = border_sides_[2],
         left = border_sides_[3];
    std::vector<std::string> boxed;
    if (top) {
      boxed.push_back(paint(std::string(left ? b.top_left : "") + styleRepeat(b.top, full_w) +
                            std::string(right ? b.top_right : "")));
    }
    for (auto& l : out) {
      std::string row;
      if (left) row += paint(std::string(b.left));
      row += l;
      if (right) row += paint(std::string(b.right));
      boxed.push_back(std::move(row));
    }
    if (bottom) {
      boxed.push_back(paint(std::string(left ? b.bottom_left : "") + styleRepeat(b.bottom, full_w) +
                            std::string(right ? b.bottom_right : "")));
    }
    out = std::move(boxed);
  }

  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return joined;
}

}  // namespace kv::tui
