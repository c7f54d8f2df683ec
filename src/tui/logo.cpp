#include "tui/logo.h"

#include <array>
#include <map>

namespace kv::tui {

namespace {

// KESTROVA in block letters, each letter's strokes shadowed on the right and below.
constexpr std::array<std::string_view, 6> kWideArt = {
    "██╗  ██╗███████╗███████╗████████╗██████╗  ██████╗ ██╗   ██╗ █████╗ ",
    "██║ ██╔╝██╔════╝██╔════╝╚══██╔══╝██╔══██╗██╔═══██╗██║   ██║██╔══██╗",
    "█████╔╝ █████╗  ███████╗   ██║   ██████╔╝██║   ██║██║   ██║███████║",
    "██╔═██╗ ██╔══╝  ╚════██║   ██║   ██╔══██╗██║   ██║╚██╗ ██╔╝██╔══██║",
    "██║  ██╗███████╗███████║   ██║   ██║  ██║╚██████╔╝ ╚████╔╝ ██║  ██║",
    "╚═╝  ╚═╝╚══════╝╚══════╝   ╚═╝   ╚═╝  ╚═╝ ╚═════╝   ╚═══╝  ╚═╝  ╚═╝",
};

using Glyph = std::array<std::string_view, 5>;

const std::map<char, Glyph>& glyphs() {
  static const std::map<char, Glyph> table = {
      {'K', {"█  █", "█ █ ", "██  ", "█ █ ", "█  █"}},
      {'E', {"████", "█   ", "███ ", "█   ", "████"}},
      {'S', {"████", "█   ", "████", "   █", "████"}},
      {'T', {"████", " █  ", " █  ", " █  ", " █  "}},
      {'R', {"███ ", "█  █", "███ ", "█ █ ", "█  █"}},
      {'O', {"████", "█  █", "█  █", "█  █", "████"}},
      {'V', {"█  █", "█  █", "█  █", "█  █", " ██ "}},
      {'A', {" ██ ", "█  █", "████", "█  █", "█  █"}},
  };
  return table;
}

Style drawing() { return Style().Foreground(Hex("#3B82F6")).Bold(); }

}  // namespace

std::string centerLine(std::string_view text, int width) {
  int w = Width(text);
  if (w >= width) return std::string(text);
  return Spaces((width - w) / 2) + std::string(text);
}

std::string centerBlock(std::string_view text, int width) {
  std::string out;
  auto lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += centerLine(lines[i], width);
  }
  return out;
}

std::string wideKestrovaLogo(int width, const Styles&) {
  if (width < Width(kWideArt[0])) return "";
  std::string out;
  for (size_t i = 0; i < kWideArt.size(); ++i) {
    if (i > 0) out += '\n';
    out += centerLine(drawing().Render(kWideArt[i]), width);
  }
  return out;
}

std::string kestrovaWordmark(int width, const Styles& styles) {
  std::array<std::string, 5> lines;
  for (char c : std::string_view("KESTROVA")) {
    auto it = glyphs().find(c);
    if (it == glyphs().end()) continue;
    for (size_t r = 0; r < lines.size(); ++r) {
      if (!lines[r].empty()) lines[r] += ' ';
      lines[r] += it->second[r];
    }
  }
  if (width < Width(lines[0])) return centerLine(styles.accent_bold.Render("KESTROVA"), width);
  std::string out;
  for (size_t r = 0; r < lines.size(); ++r) {
    if (r > 0) out += '\n';
    out += centerLine(drawing().Render(lines[r]), width);
  }
  return out;
}

std::string kestrovaLogo(int width, const Styles& styles) {
  std::string wide = wideKestrovaLogo(width, styles);
  return wide.empty() ? kestrovaWordmark(width, styles) : wide;
}

}  // namespace kv::tui
