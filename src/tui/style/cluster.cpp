#include "tui/style/cluster.h"

#include <utf8proc.h>

#include <algorithm>

#include "platform/terminal.h"

namespace kv::tui {

namespace {

size_t escapeLength(std::string_view s, size_t i) {
  size_t n = s.size();
  if (i + 1 >= n) return 1;
  char c = s[i + 1];
  if (c == '[') {
    size_t j = i + 2;
    while (j < n &&
           (static_cast<unsigned char>(s[j]) < 0x40 || static_cast<unsigned char>(s[j]) > 0x7e)) {
      ++j;
    }
    return j < n ? j - i + 1 : n - i;
  }
  if (c == ']' || c == 'P' || c == '_') {
    // Ends with BEL or ESC backslash.
    for (size_t j = i + 2; j < n; ++j) {
      if (s[j] == '\a') return j - i + 1;
      if (s[j] == '\x1b' && j + 1 < n && s[j + 1] == '\\') return j - i + 2;
    }
    return n - i;
  }
  return 2;
}

bool isRegionalIndicator(utf8proc_int32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// The cells a terminal gives one character: the C library's table where the system has one;
// else Unicode's widths, with a cell for each spacing mark (a vowel sign such as U+093E), as
// terminals give it.
int charCells(utf8proc_int32_t cp, const utf8proc_property_t* prop) {
  if (auto w = platform::CharCells(static_cast<char32_t>(cp))) return *w;
  if (prop->category == UTF8PROC_CATEGORY_MC) return 1;
  return std::max(0, static_cast<int>(prop->charwidth));
}

}  // namespace

Cluster NextCluster(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == 0x1b) return {.len = escapeLength(s, i), .width = 0, .escape = true};
  if (b < 0x80) {
    // ASCII: one cell, controls none. (A combining mark after it counts on its own, as nothing.)
    return {.len = 1, .width = b < 0x20 || b == 0x7f ? 0 : 1};
  }
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto n = static_cast<utf8proc_ssize_t>(s.size());
  auto pos = static_cast<utf8proc_ssize_t>(i);

  utf8proc_int32_t first = 0;
  utf8proc_ssize_t len = utf8proc_iterate(p + pos, n - pos, &first);
  if (len <= 0) return {.len = 1, .width = 1};
  const utf8proc_property_t* prop = utf8proc_get_property(first);
  // Followed by ASCII or the end, nothing can join it (unless it is a prefix character).
  if ((pos + len >= n || p[pos + len] < 0x80) && prop->boundclass != UTF8PROC_BOUNDCLASS_PREPEND) {
    return {.len = static_cast<size_t>(len), .width = charCells(first, prop)};
  }

  int width = charCells(first, prop);
  // Terminals give the spacing marks that join a character cells of their own.
  int marks = 0;
  int regional = isRegionalIndicator(first) ? 1 : 0;
  bool emoji_style = false;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t prev = first;
  utf8proc_ssize_t end = pos + len;
  while (end < n && s[static_cast<size_t>(end)] != '\x1b') {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t l = utf8proc_iterate(p + end, n - end, &cp);
    if (l <= 0 || utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
    if (isRegionalIndicator(cp)) ++regional;
    if (cp == 0xFE0F) emoji_style = true;
    if (const utf8proc_property_t* mp = utf8proc_get_property(cp);
        mp->category == UTF8PROC_CATEGORY_MC) {
      marks += charCells(cp, mp);
    }
    prev = cp;
    end += l;
  }
  if (regional == 2 || (emoji_style && width == 1)) width = 2;
  width = std::max(width, 0) + marks;
  return {.len = static_cast<size_t>(end - pos), .width = width};
}

}  // namespace kv::tui
