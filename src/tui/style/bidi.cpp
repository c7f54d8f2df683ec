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

// The direction classes that matter on one screen line.
enum class Dir { kLeft, kRight, kNumber, kNumberSep, kNumberEnd, kNeutral };

struct Unit {
  std::string text;  // one character cluster
  std::string sgr;   // the colour sequences in force for it
  Dir dir = Dir::kNeutral;
  int level = 0;        // 1 right to left; 0, or 2 inside right-to-left reading, left to right
  bool gap = false;     // part of a column gap or a frame: text on either side stays apart
  bool filler = false;  // the cell a lam-alef ligature frees, kept so the line keeps its width
};

// Two blanks or more, and box and block characters, separate the fields of a screen (table
// columns, a label and its value, a frame and its content): each field is read on its own, as
// a paragraph of its own, and stays where it stands.
void markGaps(std::vector<Unit>& units) {
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i].filler) continue;
    char32_t cp = firstCodepoint(units[i].text);
    if (cp >= 0x2500 && cp <= 0x259F) units[i].gap = true;
    if (units[i].text != " ") continue;
    size_t j = i;
    while (j < units.size() && units[j].text == " " && !units[j].filler) ++j;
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

// Lam followed by an alef is written as one ligature (isolated form; the final form follows
// it): alef with madda, with hamza above, with hamza below, plain alef.
char32_t lamAlef(char32_t alef) {
  switch (alef) {
    case 0x0622:
      return 0xFEF5;
    case 0x0623:
      return 0xFEF7;
    case 0x0625:
      return 0xFEF9;
    case 0x0627:
      return 0xFEFB;
    default:
      return 0;
  }
}

// Arabic letters in the forms that join them to their neighbours (in reading order). A lam
// and the alef after it become their ligature, which takes one cell: the alef's cell stays
// as a blank, so that nothing else on the line moves.
void shape(std::vector<Unit>& units) {
  std::vector<char32_t> cps;
  cps.reserve(units.size());
  for (const auto& u : units) cps.push_back(firstCodepoint(u.text));
  for (size_t i = 0; i < units.size(); ++i) {
    Letter l = letterOf(cps[i]);
    if (l.forms < 2) continue;
    bool after_joiner = i > 0 && joinsForward(cps[i - 1]);
    std::string& text = units[i].text;
    const size_t first_len = utf8(cps[i]).size();
    if (char32_t lig = i + 1 < units.size() && cps[i] == 0x0644 ? lamAlef(cps[i + 1]) : 0) {
      Unit& alef = units[i + 1];
      text = utf8(lig + (after_joiner ? 1 : 0)) + text.substr(first_len) +
             alef.text.substr(utf8(cps[i + 1]).size());
      alef.text = " ";
      alef.filler = true;
      ++i;
      continue;
    }
    bool before_joiner = l.forms == 4 && i + 1 < units.size() && joinsBack(cps[i + 1]);
    int form = 0;
    if (after_joiner && before_joiner) {
      form = 3;
    } else if (after_joiner) {
      form = 1;
    } else if (before_joiner) {
      form = 2;
    }
    text = utf8(l.first_form + static_cast<char32_t>(form)) + text.substr(first_len);
  }
}

// A freed cell goes to the end of its word, so that the word stays whole and only the blank
// after it is a cell wider.
void moveFillers(std::vector<Unit>& units) {
  for (size_t i = 0; i < units.size(); ++i) {
    if (!units[i].filler) continue;
    size_t end = i + 1;
    while (end < units.size() && !units[end].filler && units[end].dir == Dir::kRight) ++end;
    std::rotate(units.begin() + static_cast<std::ptrdiff_t>(i),
                units.begin() + static_cast<std::ptrdiff_t>(i + 1),
                units.begin() + static_cast<std::ptrdiff_t>(end));
    i = end - 1;
  }
}

// Brackets that pair up (the mirrored characters that are not paired only turn around).
char32_t closingOf(char32_t open) {
  switch (open) {
    case U'(':
      return U')';
    case U'[':
      return U']';
    case U'{':
      return U'}';
    default:
      return 0;
  }
}

// The bracket pairs of units [from, to), as (opening, closing) in the order of the openings.
std::vector<std::pair<size_t, size_t>> bracketPairs(const std::vector<Unit>& units, size_t from,
                                                    size_t to) {
  constexpr size_t kMaxDepth = 63;
  std::vector<std::pair<char32_t, size_t>> open;  // closing character, position
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t i = from; i < to; ++i) {
    if (units[i].dir != Dir::kNeutral || units[i].filler) continue;
    char32_t cp = firstCodepoint(units[i].text);
    if (char32_t close = closingOf(cp)) {
      if (open.size() == kMaxDepth) break;
      open.emplace_back(close, i);
      continue;
    }
    for (size_t k = open.size(); k-- > 0;) {
      if (open[k].first != cp) continue;
      pairs.emplace_back(open[k].second, i);
      open.resize(k);
      break;
    }
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// One field [from, to) read as a paragraph whose direction its first letter gives, in the
// manner of the Unicode bidirectional algorithm without explicit embeddings: each unit gets
// level 1 when it reads right to left, 2 when it is left-to-right text or a number inside
// right-to-left reading, and 0 otherwise.
void resolveField(std::vector<Unit>& units, size_t from, size_t to) {
  if (from >= to) return;
  Dir para = Dir::kLeft;
  for (size_t i = from; i < to; ++i) {
    if (units[i].dir == Dir::kLeft || units[i].dir == Dir::kRight) {
      para = units[i].dir;
      break;
    }
  }
  // Separators between digits and marks next to digits belong to the number.
  for (size_t i = from + 1; i + 1 < to; ++i) {
    if (units[i].dir == Dir::kNumberSep && units[i - 1].dir == Dir::kNumber &&
        units[i + 1].dir == Dir::kNumber) {
      units[i].dir = Dir::kNumber;
    }
  }
  for (size_t i = from; i < to; ++i) {
    if (units[i].dir != Dir::kNumberEnd) continue;
    size_t j = i;
    while (j < to && units[j].dir == Dir::kNumberEnd) ++j;
    bool by_number =
        (i > from && units[i - 1].dir == Dir::kNumber) || (j < to && units[j].dir == Dir::kNumber);
    for (size_t k = i; k < j; ++k) units[k].dir = by_number ? Dir::kNumber : Dir::kNeutral;
    i = j - 1;
  }
  // The direction each unit reads in: a number after left-to-right text is part of it, any
  // other number counts as right to left around it; neutrals are settled below.
  std::vector<Dir> side(to - from, Dir::kNeutral);
  Dir strong = para;
  for (size_t i = from; i < to; ++i) {
    Dir& d = units[i].dir;
    if (d == Dir::kNumberSep || d == Dir::kNumberEnd) d = Dir::kNeutral;
    if (d == Dir::kLeft || d == Dir::kRight) strong = d;
    if (d == Dir::kNeutral) continue;
    side[i - from] = d == Dir::kNumber ? (strong == Dir::kLeft ? Dir::kLeft : Dir::kRight) : d;
  }
  // A bracket pair reads as what it holds when that is the field's own direction; when it
  // holds only the other direction, it follows the text before it.
  for (auto [open, close] : bracketPairs(units, from, to)) {
    bool same = false;
    bool other = false;
    for (size_t k = open + 1; k < close; ++k) {
      Dir d = side[k - from];
      if (d == para) same = true;
      if (d != para && d != Dir::kNeutral) other = true;
    }
    if (!same && !other) continue;
    Dir d = para;
    if (!same) {
      Dir before = para;
      for (size_t k = open; k-- > from;) {
        if (side[k - from] != Dir::kNeutral) {
          before = side[k - from];
          break;
        }
      }
      if (before != para) d = before;
    }
    side[open - from] = d;
    side[close - from] = d;
  }
  // Other neutrals read as their two sides when those agree, else as the field.
  for (size_t i = from; i < to; ++i) {
    if (side[i - from] != Dir::kNeutral) continue;
    size_t j = i;
    while (j < to && side[j - from] == Dir::kNeutral) ++j;
    Dir left = i > from ? side[i - 1 - from] : para;
    Dir right = j < to ? side[j - from] : para;
    Dir d = left == right ? left : para;
    for (size_t k = i; k < j; ++k) side[k - from] = d;
    i = j - 1;
  }
  for (size_t i = from; i < to; ++i) {
    Unit& u = units[i];
    if (side[i - from] == Dir::kRight) {
      u.level = u.dir == Dir::kNumber ? 2 : 1;
    } else {
      u.level = para == Dir::kRight ? 2 : 0;
    }
  }
}

bool isBlank(const Unit& u) { return u.text == " " && !u.filler; }

// A symbol that can mark a field: not a letter or digit, and no bracket or quotation mark,
// which belong to the text they enclose.
bool isMark(const Unit& u) {
  if (isBlank(u) || u.filler || u.dir == Dir::kLeft || u.dir == Dir::kRight ||
      u.dir == Dir::kNumber) {
    return false;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(firstCodepoint(u.text)))) {
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
      return false;
    default:
      return true;
  }
}

// Blanks at either end of a field are the screen's padding, and symbols with a blank after them
// at its start are the screen's markers (a selection mark, a bullet, a key): they stay where
// they are.
void resolveLevels(std::vector<Unit>& units) {
  size_t from = 0;
  for (size_t i = 0; i <= units.size(); ++i) {
    if (i < units.size() && !units[i].gap) continue;
    size_t a = from;
    size_t b = i;
    while (a < b && isBlank(units[a])) units[a++].level = 0;
    while (b > a && isBlank(units[b - 1])) units[--b].level = 0;
    size_t mark = a;
    while (mark < b && isMark(units[mark])) ++mark;
    if (mark > a && mark < b && isBlank(units[mark])) {
      while (a < b && (a < mark || isBlank(units[a]))) units[a++].level = 0;
    }
    resolveField(units, a, b);
    if (i < units.size()) units[i].level = 0;
    from = i + 1;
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
  moveFillers(units);
  markGaps(units);
  resolveLevels(units);
  reverseRuns(units, 2);
  reverseRuns(units, 1);

  std::string out;
  std::string current;
  for (auto& u : units) {
    if (u.level % 2 == 1 && !u.filler) {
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
