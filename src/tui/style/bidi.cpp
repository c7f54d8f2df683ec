#include "tui/style/bidi.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <vector>

#include "tui/style/cluster.h"

namespace kv::tui {

namespace {

char32_t firstCodepoint(std::string_view s) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &cp);
  return n > 0 ? static_cast<char32_t>(cp) : U'\uFFFD';
}

// The direction classes that matter on one left-to-right screen line.
enum class Dir { kLeft, kRight, kNumber, kNumberSep, kNumberEnd, kNeutral };

struct Unit {
  std::string text;  // one character cluster
  std::string sgr;   // the colour sequences in force for it
  Dir dir = Dir::kNeutral;
  int level = 0;     // 0 left to right, 1 right to left, 2 a number inside right-to-left text
  bool gap = false;  // part of a column gap or a frame: text on either side stays apart
};

// Two blanks or more, and box and block characters, separate the fields of a screen (table
// columns, a label and its value, a frame and its content): right-to-left text on both sides of
// one is two stretches, each turned around where it stands, not one across the gap.
void markGaps(std::vector<Unit>& units) {
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t cp = firstCodepoint(units[i].text);
    if (cp >= 0x2500 && cp <= 0x259F) units[i].gap = true;
    if (cp != U' ') continue;
    size_t j = i;
    while (j < units.size() && units[j].text == " ") ++j;
    if (j - i >= 2) {
      for (size_t k = i; k < j; ++k) units[k].gap = true;
    }
    i = j - 1;
  }
}

std::string utf8(char32_t cp) {
  std::array<utf8proc_uint8_t, 4> buf{};
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf.data());
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
}

Dir dirOf(char32_t cp) {
  switch (utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->bidi_class) {
    case UTF8PROC_BIDI_CLASS_L:
    case UTF8PROC_BIDI_CLASS_LRE:
    case UTF8PROC_BIDI_CLASS_LRO:
      return Dir::kLeft;
    case UTF8PROC_BIDI_CLASS_R:
    case UTF8PROC_BIDI_CLASS_AL:
    case UTF8PROC_BIDI_CLASS_RLE:
    case UTF8PROC_BIDI_CLASS_RLO:
      return Dir::kRight;
    case UTF8PROC_BIDI_CLASS_EN:
    case UTF8PROC_BIDI_CLASS_AN:
      return Dir::kNumber;
    case UTF8PROC_BIDI_CLASS_CS:
    case UTF8PROC_BIDI_CLASS_ES:
      return Dir::kNumberSep;
    case UTF8PROC_BIDI_CLASS_ET:
      return Dir::kNumberEnd;
    default:
      return Dir::kNeutral;
  }
}

// Arabic letters U+0621…U+063A and U+0641…U+064A with the number of their presentation forms
// (isolated, final, initial, medial), which follow one another from U+FE80 in this order.
constexpr std::array<int, 26> kFormsLow = {1, 2, 2, 2, 2, 4, 2, 4, 2, 4, 4, 4, 4,
                                           4, 2, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4};
constexpr std::array<int, 10> kFormsHigh = {4, 4, 4, 4, 4, 4, 4, 2, 2, 4};

struct Letter {
  char32_t first_form = 0;  // isolated form
  int forms = 0;            // 0: not a shaped letter
};

Letter letterOf(char32_t cp) {
  char32_t form = 0xFE80;
  for (size_t i = 0; i < kFormsLow.size(); ++i) {
    if (cp == 0x0621 + i) return {form, kFormsLow[i]};
    form += static_cast<char32_t>(kFormsLow[i]);
  }
  for (size_t i = 0; i < kFormsHigh.size(); ++i) {
    if (cp == 0x0641 + i) return {form, kFormsHigh[i]};
    form += static_cast<char32_t>(kFormsHigh[i]);
  }
  return {};
}

bool joinsForward(char32_t cp) { return cp == 0x0640 || letterOf(cp).forms == 4; }
bool joinsBack(char32_t cp) { return cp == 0x0640 || letterOf(cp).forms >= 2; }

// Arabic letters in the forms that join them to their neighbours (in reading order).
void shape(std::vector<Unit>& units) {
  std::vector<char32_t> cps;
  cps.reserve(units.size());
  for (const auto& u : units) cps.push_back(firstCodepoint(u.text));
  for (size_t i = 0; i < units.size(); ++i) {
    Letter l = letterOf(cps[i]);
    if (l.forms < 2) continue;
    bool after_joiner = i > 0 && joinsForward(cps[i - 1]);
    bool before_joiner = l.forms == 4 && i + 1 < units.size() && joinsBack(cps[i + 1]);
    int form = 0;
    if (after_joiner && before_joiner) {
      form = 3;
    } else if (after_joiner) {
      form = 1;
    } else if (before_joiner) {
      form = 2;
    }
    std::string& text = units[i].text;
    size_t first_len = utf8(cps[i]).size();
    text = utf8(l.first_form + static_cast<char32_t>(form)) + text.substr(first_len);
  }
}

// The levels of a left-to-right line: right-to-left text 1, numbers inside it 2, the rest 0.
void resolveLevels(std::vector<Unit>& units) {
  const size_t n = units.size();
  // Separators between digits and marks next to digits belong to the number.
  for (size_t i = 0; i < n; ++i) {
    if (units[i].dir == Dir::kNumberSep && i > 0 && i + 1 < n && units[i - 1].dir == Dir::kNumber &&
        units[i + 1].dir == Dir::kNumber) {
      units[i].dir = Dir::kNumber;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (units[i].dir != Dir::kNumberEnd) continue;
    size_t j = i;
    while (j < n && units[j].dir == Dir::kNumberEnd) ++j;
    bool by_number =
        (i > 0 && units[i - 1].dir == Dir::kNumber) || (j < n && units[j].dir == Dir::kNumber);
    for (size_t k = i; k < j; ++k) units[k].dir = by_number ? Dir::kNumber : Dir::kNeutral;
    i = j - 1;
  }
  Dir strong = Dir::kLeft;
  for (auto& u : units) {
    if (u.gap) strong = Dir::kLeft;
    if (u.dir == Dir::kNumberSep || u.dir == Dir::kNumberEnd) u.dir = Dir::kNeutral;
    if (u.dir == Dir::kLeft || u.dir == Dir::kRight) strong = u.dir;
    if (u.dir == Dir::kLeft) u.level = 0;
    if (u.dir == Dir::kRight) u.level = 1;
    // A number after left-to-right text is part of it.
    if (u.dir == Dir::kNumber) u.level = strong == Dir::kRight ? 2 : 0;
  }
  // Neutrals between two right-to-left sides go with them, all others stay left to right.
  for (size_t i = 0; i < n; ++i) {
    if (units[i].dir != Dir::kNeutral) continue;
    size_t j = i;
    while (j < n && units[j].dir == Dir::kNeutral) ++j;
    bool right = i > 0 && j < n && units[i - 1].level > 0 && units[j].level > 0 &&
                 std::none_of(units.begin() + static_cast<std::ptrdiff_t>(i),
                              units.begin() + static_cast<std::ptrdiff_t>(j),
                              [](const Unit& u) { return u.gap; });
    for (size_t k = i; k < j; ++k) units[k].level = right ? 1 : 0;
    i = j - 1;
  }
}

void reverseRuns(std::vector<Unit>& units, int from_level) {
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i].level < from_level) continue;
    size_t j = i;
    while (j < units.size() && units[j].level >= from_level) ++j;
    std::reverse(units.begin() + static_cast<std::ptrdiff_t>(i),
                 units.begin() + static_cast<std::ptrdiff_t>(j));
    i = j - 1;
  }
}

char32_t mirrored(char32_t cp) {
  constexpr std::pair<char32_t, char32_t> kPairs[] = {
      {U'(', U')'}, {U'[', U']'}, {U'{', U'}'}, {U'<', U'>'}, {U'\u00AB', U'\u00BB'}};
  for (auto [a, b] : kPairs) {
    if (cp == a) return b;
    if (cp == b) return a;
  }
  return cp;
}

// Whether `line` holds right-to-left text; most lines hold none, and leave without a copy.
bool hasRightToLeft(std::string_view line) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(line.data());
  auto n = static_cast<utf8proc_ssize_t>(line.size());
  for (utf8proc_ssize_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
    if (len <= 0) {
      ++i;
      continue;
    }
    if (dirOf(static_cast<char32_t>(cp)) == Dir::kRight) return true;
    i += len;
  }
  return false;
}

bool isReset(std::string_view esc) { return esc == "\x1b[0m" || esc == "\x1b[m"; }

}  // namespace

std::string VisualLine(std::string_view line) {
  if (!hasRightToLeft(line)) return std::string(line);
  std::vector<Unit> units;
  std::string sgr;
  for (size_t i = 0; i < line.size();) {
    Cluster c = NextCluster(line, i);
    std::string_view text = line.substr(i, c.len);
    i += c.len;
    if (c.escape) {
      if (isReset(text)) {
        sgr.clear();
      } else {
        sgr += text;
      }
      continue;
    }
    Unit u{std::string(text), sgr, dirOf(firstCodepoint(text))};
    units.push_back(std::move(u));
  }
  shape(units);
  markGaps(units);
  resolveLevels(units);
  reverseRuns(units, 2);
  reverseRuns(units, 1);

  std::string out;
  std::string current;
  for (auto& u : units) {
    if (u.level % 2 == 1) {
      char32_t cp = firstCodepoint(u.text);
      if (char32_t m = mirrored(cp); m != cp) u.text = utf8(m) + u.text.substr(utf8(cp).size());
    }
    if (u.sgr != current) {
      out += "\x1b[0m";
      out += u.sgr;
      current = u.sgr;
    }
    out += u.text;
  }
  if (!current.empty()) out += "\x1b[0m";
  return out;
}

}  // namespace kv::tui
