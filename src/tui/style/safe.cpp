#include "tui/style/safe.h"

#include <utf8proc.h>

namespace kv::tui {

namespace {

constexpr char32_t kEsc = 0x1b;
constexpr char32_t kBel = 0x07;
constexpr char32_t kC1Csi = 0x9b;
constexpr char32_t kC1St = 0x9c;
constexpr std::string_view kSafeReplacement = "\xEF\xBF\xBD";  // U+FFFD

enum class SafeMode { Text, Line, Screen };

struct SafeReader {
  std::string_view s;
  size_t i = 0;

  bool AtEnd() const { return i >= s.size(); }
  // The code point at the reading position and its length in bytes; an invalid byte is one
  // byte long and reported as U+FFFD.
  std::pair<char32_t, size_t> Peek() const {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return {0xFFFD, 1};
    return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
  }
  char32_t Next() {
    auto [cp, n] = Peek();
    i += n;
    return cp;
  }
};

bool safeStringOpener(char32_t c) {
  return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_';
}
bool safeC1StringOpener(char32_t c) {
  return c == 0x9d || c == 0x90 || c == 0x98 || c == 0x9e || c == 0x9f;
}

// The body of a control string (OSC, DCS, ...), up to and with its terminator: BEL, ST or
// ESC "\". Another ESC ends it too and starts what follows.
void safeSkipString(SafeReader& r) {
  while (!r.AtEnd()) {
    auto [cp, n] = r.Peek();
    if (cp == kEsc) {
      r.i += n;
      if (!r.AtEnd() && r.s[r.i] == '\\') ++r.i;
      return;
    }
    r.i += n;
    if (cp == kBel || cp == kC1St) return;
  }
}

// The body of a CSI sequence after its introducer; true when it is an SGR sequence (digits,
// ";" and ":" only, ending in "m").
bool safeSkipCsi(SafeReader& r) {
  bool plain_params = true;
  while (!r.AtEnd()) {
    auto [cp, n] = r.Peek();
    if (cp >= 0x20 && cp <= 0x3f) {
      if (!((cp >= '0' && cp <= '9') || cp == ';' || cp == ':')) plain_params = false;
      r.i += n;
      continue;
    }
    if (cp >= 0x40 && cp <= 0x7e) {
      r.i += n;
      return plain_params && cp == 'm';
    }
    return false;  // broken off: what follows is read as text again
  }
  return false;
}

// What follows an ESC; true when the whole sequence is an SGR one.
bool safeSkipEscape(SafeReader& r) {
  if (r.AtEnd()) return false;
  auto [cp, n] = r.Peek();
  if (cp == '[') {
    r.i += n;
    return safeSkipCsi(r);
  }
  if (safeStringOpener(cp)) {
    r.i += n;
    safeSkipString(r);
    return false;
  }
  if (cp >= 0x20 && cp <= 0x2f) {  // intermediates, then one final character
    while (!r.AtEnd() && r.Peek().first >= 0x20 && r.Peek().first <= 0x2f) r.i += 1;
    if (!r.AtEnd() && r.Peek().first >= 0x30 && r.Peek().first <= 0x7e) r.i += 1;
    return false;
  }
  if (cp >= 0x30 && cp <= 0x7e) r.i += n;
  return false;
}

bool safeReorderMark(char32_t c) {
  return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::string safeFilter(std::string_view in, SafeMode mode) {
  std::string out;
  out.reserve(in.size());
  SafeReader r{in};
  while (!r.AtEnd()) {
    const size_t start = r.i;
    auto b = static_cast<unsigned char>(in[r.i]);
    if (b >= 0x20 && b < 0x7f) {  // printable ASCII: the common case
      out += static_cast<char>(b);
      ++r.i;
      continue;
    }
    auto [cp, n] = r.Peek();
    const bool invalid = cp == 0xFFFD && n == 1 && b >= 0x80;
    r.i += n;
    if (cp == kEsc) {
      if (safeSkipEscape(r) && mode == SafeMode::Screen) out.append(in.substr(start, r.i - start));
      continue;
    }
    if (cp == kC1Csi) {
      (void)safeSkipCsi(r);
      continue;
    }
    if (safeC1StringOpener(cp)) {
      safeSkipString(r);
      continue;
    }
    if (cp == '\n' || cp == 0x2028 || cp == 0x2029) {
      out += mode == SafeMode::Line ? ' ' : '\n';
      continue;
    }
    if (cp == '\t' && mode != SafeMode::Screen) {
      out += "    ";
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || safeReorderMark(cp)) continue;
    if (invalid) {
      out += kSafeReplacement;
      continue;
    }
    out.append(in.substr(start, n));
  }
  return out;
}

}  // namespace

std::string SafeText(std::string_view outside) { return safeFilter(outside, SafeMode::Text); }

std::string SafeLine(std::string_view outside) { return safeFilter(outside, SafeMode::Line); }

std::string ScreenSafe(std::string_view view) { return safeFilter(view, SafeMode::Screen); }

}  // namespace kv::tui
