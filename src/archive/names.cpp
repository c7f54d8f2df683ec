#include "archive/names.h"

#include <utf8proc.h>

#include <vector>

#include "base/strings.h"

namespace kv::archive {

namespace {

// One character of a name, or one byte that is not part of any valid UTF-8 character.
struct NameUnit {
  size_t pos = 0;
  size_t len = 1;
  char32_t cp = 0;
  bool valid = false;
};

std::vector<NameUnit> nameUnits(std::string_view s) {
  std::vector<NameUnit> out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    char32_t cp = c;
    if (ok && len > 1) {
      cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
           cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.push_back({.pos = i, .len = len, .cp = cp, .valid = true});
      i += len;
    } else {
      out.push_back({.pos = i, .len = 1, .cp = c, .valid = false});
      ++i;
    }
  }
  return out;
}

constexpr char32_t kEscapeBase = 0xF000;
constexpr std::string_view kWindowsForbidden = "<>:\"/\\|?*";

bool isEscapeChar(char32_t cp) { return cp >= kEscapeBase && cp <= kEscapeBase + 0xFF; }

// Names Windows gives to devices, with or without an extension ("aux.json", "COM1 .txt").
bool isWindowsDeviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  for (std::string_view d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == d) return true;
  }
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  std::string_view tail = std::string_view(upper).substr(3);
  if (tail.size() == 1) return tail[0] >= '0' && tail[0] <= '9';
  // The superscript digits one, two and three count as well.
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

}  // namespace

bool IsUTF8(std::string_view s) { return base::IsValidUTF8(s); }

bool WindowsCanHold(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  size_t utf16 = 0;
  for (const auto& u : nameUnits(name)) {
    if (!u.valid || u.cp < 0x20) return false;
    if (u.cp < 0x80 && kWindowsForbidden.find(static_cast<char>(u.cp)) != std::string_view::npos) {
      return false;
    }
    utf16 += u.cp >= 0x10000 ? 2 : 1;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return utf16 <= 255 && !isWindowsDeviceName(name);
}

std::string FoldedName(std::string_view name) {
  std::string out;
  for (const auto& u : nameUnits(name)) {
    if (u.valid) {
      base::AppendUTF8(
          out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(u.cp))));
    } else {
      out += name[u.pos];
    }
  }
  return out;
}

std::string PortableName(std::string_view name, std::set<std::string>& taken) {
  auto units = nameUnits(name);
  std::vector<bool> escape(units.size(), false);
  for (size_t i = 0; i < units.size(); ++i) {
    const auto& u = units[i];
    escape[i] =
        !u.valid || isEscapeChar(u.cp) || u.cp < 0x20 ||
        (u.cp < 0x80 && kWindowsForbidden.find(static_cast<char>(u.cp)) != std::string_view::npos);
  }
  // Windows drops a trailing dot or space.
  if (!units.empty() && (units.back().cp == '.' || units.back().cp == ' ')) escape.back() = true;
  auto build = [&] {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
      std::string_view bytes = name.substr(units[i].pos, units[i].len);
      if (!escape[i]) {
        out += bytes;
        continue;
      }
      for (char b : bytes) base::AppendUTF8(out, kEscapeBase + static_cast<unsigned char>(b));
    }
    return out;
  };
  std::string out = build();
  if (!units.empty() && isWindowsDeviceName(out)) {
    escape.front() = true;
    out = build();
  }
  // A name that differs from one already stored only in letter case: one more character at a
  // time is written escaped, which no case folding touches.
  for (size_t next = 0; taken.contains(FoldedName(out)) && next < units.size(); ++next) {
    if (escape[next]) continue;
    escape[next] = true;
    out = build();
  }
  taken.insert(FoldedName(out));
  return out;
}

std::optional<std::string> LocalName(std::string_view stored, bool windows_rules) {
  std::string out;
  for (const auto& u : nameUnits(stored)) {
    if (u.valid && isEscapeChar(u.cp)) {
      out += static_cast<char>(u.cp - kEscapeBase);
    } else {
      out += stored.substr(u.pos, u.len);
    }
  }
  if (out.empty() || out == "." || out == ".." || out.find('/') != std::string::npos ||
      out.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  if (windows_rules) {
    // Each escape stands for what Windows cannot hold in that folder (a byte, a character, a
    // device name, a trailing dot, a twin in another letter case), so the stored form stays;
    // only a name that held the escape characters themselves comes back.
    bool held_escapes = false;
    for (const auto& u : nameUnits(out))
      held_escapes = held_escapes || (u.valid && isEscapeChar(u.cp));
    if (!held_escapes || !WindowsCanHold(out)) return std::string(stored);
  }
  return out;
}

}  // namespace kv::archive
