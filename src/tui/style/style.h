// Styled text: a Style is a value (colours, bold, padding, border, width, alignment) that
// renders text with the terminal's SGR sequences. Every line of a multi-line text gets the style.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tui/style/text.h"

namespace kv::tui {

// A 24-bit colour.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0;

  // "#RRGGBB" (either case); nullopt otherwise.
  static std::optional<Color> Parse(std::string_view hex);
  // "#RRGGBB" in upper case.
  std::string Hex() const;
  bool operator==(const Color&) const = default;
};

// A colour written "#RRGGBB"; an invalid text stops the build where it is a constant.
consteval Color Hex(const char* text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw "not a hex digit";
  };
  if (text[0] != '#') throw "colour must start with #";
  for (int i = 1; i <= 6; ++i) digit(text[i]);
  if (text[7] != '\0') throw "colour must be #RRGGBB";
  auto byte = [&](int i) {
    return static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1]));
  };
  return Color{byte(1), byte(3), byte(5)};
}

// The characters of a box.
struct Border {
  std::string_view top, bottom, left, right;
  std::string_view top_left, top_right, bottom_left, bottom_right;
};
// "╭" "╮" "╰" "╯" "─" "│".
Border RoundedBorder();
// "┌" "┐" "└" "┘" "─" "│".
Border NormalBorder();

class Style {
 public:
  Style Foreground(Color c) const;
  Style Background(Color c) const;
  Style Bold(bool on = true) const;
  Style Underline(bool on = true) const;
  Style Reverse(bool on = true) const;
  // Rows above and below, columns left and right.
  Style Padding(int rows, int cols) const;
  Style Padding(int top, int right, int bottom, int left) const;
  // A border on the given sides, drawn in `color` when one is given.
  Style WithBorder(Border b, std::optional<Color> color = std::nullopt, bool top = true,
                   bool right = true, bool bottom = true, bool left = true) const;
  // The width inside the border, padding included; longer lines wrap. 0: as wide as the text.
  Style Width(int w) const;
  // Where lines shorter than the block go.
  Style Align(Pos p) const;

  std::optional<Color> Fg() const { return fg_; }
  std::optional<Color> Bg() const { return bg_; }
  bool IsBold() const { return bold_; }

  // `text` styled.
  std::string Render(std::string_view text) const;

 private:
  std::string sgr() const;

  std::optional<Color> fg_, bg_;
  bool bold_ = false;
  bool underline_ = false;
  bool reverse_ = false;
  int pad_top_ = 0, pad_right_ = 0, pad_bottom_ = 0, pad_left_ = 0;
  std::optional<Border> border_;
  std::optional<Color> border_fg_;
  bool border_sides_[4] = {false, false, false, false};  // top, right, bottom, left
  int width_ = 0;
  Pos align_ = Pos::Start;
};

}  // namespace kv::tui
