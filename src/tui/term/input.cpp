#include "tui/term/input.h"

#include <utf8proc.h>

#include <array>
#include <optional>

namespace kv::tui {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

// Adds a modifier to a key name, keeping the order ctrl, alt, shift.
std::string withModifier(std::string_view key, std::string_view mod) {
  static constexpr std::array<std::string_view, 3> kOrder = {"ctrl", "alt", "shift"};
  bool have[3] = {false, false, false};
  std::string_view rest = key;
  for (;;) {
    bool found = false;
    for (size_t i = 0; i < kOrder.size(); ++i) {
      if (rest.size() > kOrder[i].size() + 1 && rest.starts_with(kOrder[i]) &&
          rest[kOrder[i].size()] == '+') {
        have[i] = true;
        rest.remove_prefix(kOrder[i].size() + 1);
        found = true;
      }
    }
    if (!found) break;
  }
  for (size_t i = 0; i < kOrder.size(); ++i) {
    if (kOrder[i] == mod) have[i] = true;
  }
  std::string out;
  for (size_t i = 0; i < kOrder.size(); ++i) {
    if (have[i]) {
      out += kOrder[i];
      out += '+';
    }
  }
  out += rest;
  return out;
}

// The xterm modifier parameter (1 + shift 1, alt 2, ctrl 4; meta 8 counts as alt).
std::string modified(std::string name, int param) {
  if (param < 2) return name;
  int bits = param - 1;
  if (bits & 1) name = withModifier(name, "shift");
  if (bits & (2 | 8)) name = withModifier(name, "alt");
  if (bits & 4) name = withModifier(name, "ctrl");
  return name;
}

KeyMsg named(std::string name) { return KeyMsg{.key = std::move(name)}; }

std::optional<KeyMsg> controlKey(unsigned char b) {
  switch (b) {
    case 0x00:
      return named("ctrl+@");
    case 0x09:
      return named("tab");
    case 0x0d:
      return named("enter");
    case 0x1c:
      return named("ctrl+\\");
    case 0x1d:
      return named("ctrl+]");
    case 0x1e:
      return named("ctrl+^");
    case 0x1f:
      return named("ctrl+_");
    case 0x7f:
      return named("backspace");
    default:
      break;
  }
  if (b >= 0x01 && b <= 0x1a) return named(std::string("ctrl+") + static_cast<char>('a' + b - 1));
  return std::nullopt;
}

std::optional<std::string> tildeKey(int code) {
  switch (code) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pgup";
    case 6:
      return "pgdown";
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return "f" + std::to_string(code - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return "f" + std::to_string(code - 11);
    case 23:
    case 24:
      return "f" + std::to_string(code - 12);
    default:
      return std::nullopt;
  }
}

std::optional<std::string> letterKey(char final) {
  switch (final) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return std::nullopt;
  }
}

// Numbers of a parameter string ("1;5" → {1, 5}); an empty or odd field is 0.
std::vector<int> numbers(std::string_view params) {
  std::vector<int> out;
  int cur = 0;
  bool any = false;
  for (char c : params) {
    if (c == ';' || c == ':') {
      out.push_back(any ? cur : 0);
      cur = 0;
      any = false;
    } else if (c >= '0' && c <= '9') {
      if (cur < 100000) cur = cur * 10 + (c - '0');
      any = true;
    }
  }
  out.push_back(any ? cur : 0);
  return out;
}

std::optional<MouseMsg> sgrMouse(std::string_view params, char final) {
  auto n = numbers(params);
  if (n.size() != 3) return std::nullopt;
  int b = n[0];
  MouseMsg m;
  m.x = n[1] - 1;
  m.y = n[2] - 1;
  if (m.x < 0 || m.y < 0) return std::nullopt;
  m.shift = b & 4;
  m.alt = b & 8;
  m.ctrl = b & 16;
  static constexpr std::array<const char*, 4> kButtons = {"left", "middle", "right", "none"};
  static constexpr std::array<const char*, 4> kWheel = {"wheel up", "wheel down", "wheel left",
                                                        "wheel right"};
  if (b & 64) {
    m.button = kWheel[b & 3];
    m.action = MouseAction::Press;
  } else if (b & 32) {
    m.button = kButtons[b & 3];
    m.action = MouseAction::Motion;
  } else {
    m.button = kButtons[b & 3];
    m.action = final == 'm' ? MouseAction::Release : MouseAction::Press;
  }
  return m;
}

}  // namespace

std::vector<InputEvent> InputDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  return drain(false);
}

std::vector<InputEvent> InputDecoder::Timeout() { return drain(true); }

bool InputDecoder::Pending() const { return !in_paste_ && !buf_.empty(); }

std::vector<InputEvent> InputDecoder::drain(bool force) {
  std::vector<InputEvent> out;
  size_t i = 0;
  while (i < buf_.size()) {
    std::string_view rest(buf_.data() + i, buf_.size() - i);
    if (in_paste_) {
      size_t end = rest.find(kPasteEnd);
      if (end == std::string_view::npos) {
        // Keep a tail that may be the start of the end marker.
        size_t keep = 0;
        for (size_t k = std::min(rest.size(), kPasteEnd.size() - 1); k > 0; --k) {
          if (kPasteEnd.starts_with(rest.substr(rest.size() - k))) {
            keep = k;
            break;
          }
        }
        paste_.append(rest.substr(0, rest.size() - keep));
        i += rest.size() - keep;
        break;
      }
      paste_.append(rest.substr(0, end));
      out.emplace_back(PasteMsg{.text = std::move(paste_)});
      paste_.clear();
      in_paste_ = false;
      i += end + kPasteEnd.size();
      continue;
    }
    Parsed p = parseOne(rest, force);
    if (p.step == Step::Incomplete) break;
    for (auto& e : p.events) out.push_back(std::move(e));
    i += p.len;
  }
  buf_.erase(0, i);
  return out;
}

InputDecoder::Parsed InputDecoder::parseOne(std::string_view s, bool force) {
  auto b = static_cast<unsigned char>(s[0]);
  if (b == 0x1b) return parseEscape(s, force);
  if (auto k = controlKey(b)) return {.len = 1, .events = {*k}};
  if (b < 0x80) return {.len = 1, .events = {KeyMsg{.key = std::string(1, s[0]), .text = true}}};

  size_t need = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
  if (need > 1 && s.size() < need) {
    // Check the bytes that are there before waiting for the rest.
    bool ok = true;
    for (size_t k = 1; k < s.size(); ++k)
      ok = ok && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80;
    if (ok && !force) return {.step = Step::Incomplete};
    return {.len = 1};
  }
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(need), &cp);
  if (n <= 0 || cp < 0xa0) return {.len = 1};  // invalid bytes and C1 controls are dropped
  return {
      .len = static_cast<size_t>(n),
      .events = {KeyMsg{.key = std::string(s.substr(0, static_cast<size_t>(n))), .text = true}}};
}

InputDecoder::Parsed InputDecoder::parseEscape(std::string_view s, bool force) {
  if (s.size() == 1) {
    if (!force) return {.step = Step::Incomplete};
    return {.len = 1, .events = {named("esc")}};
  }
  char c = s[1];
  if (c == '[') {
    Parsed p = parseCSI(s, force);
    if (p.step == Step::Done && p.len > 0) return p;
    if (p.step == Step::Incomplete) return p;
    return {.len = 2, .events = {named("alt+[")}};
  }
  if (c == 'O') {
    if (s.size() < 3) {
      if (!force) return {.step = Step::Incomplete};
      return {.len = 2, .events = {named("alt+O")}};
    }
    if (auto k = letterKey(s[2])) return {.len = 3, .events = {named(*k)}};
    return {.len = 3};
  }
  // ESC before ESC ESC: a key of its own, since the next ESC already takes the one after it as
  // its alt prefix; reading it as alt of alt of … would recurse once per ESC of a long run.
  if (c == '\x1b' && s.size() > 2 && s[2] == '\x1b') return {.len = 1, .events = {named("esc")}};
  // ESC before another key: that key with alt.
  Parsed inner = parseOne(s.substr(1), force);
  if (inner.step == Step::Incomplete) return inner;
  Parsed out{.len = 1 + inner.len};
  for (auto& e : inner.events) {
    if (auto* k = std::get_if<KeyMsg>(&e)) {
      out.events.push_back(KeyMsg{.key = withModifier(k->key, "alt")});
    } else {
      out.events.push_back(std::move(e));
    }
  }
  return out;
}

// ESC [ parameters intermediates final. A Done result of length 0 means "not a sequence".
InputDecoder::Parsed InputDecoder::parseCSI(std::string_view s, bool force) {
  size_t i = 2;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x30 &&
         static_cast<unsigned char>(s[i]) <= 0x3f) {
    ++i;
  }
  size_t params_end = i;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
         static_cast<unsigned char>(s[i]) <= 0x2f) {
    ++i;
  }
  if (i >= s.size()) {
    if (!force) return {.step = Step::Incomplete};
    return {.len = 0};
  }
  auto fb = static_cast<unsigned char>(s[i]);
  if (fb < 0x40 || fb > 0x7e) return {.len = 0};
  char final = s[i];
  size_t len = i + 1;
  std::string_view params = s.substr(2, params_end - 2);

  if (params.starts_with('<')) {
    if (final == 'M' || final == 'm') {
      if (auto m = sgrMouse(params.substr(1), final)) return {.len = len, .events = {*m}};
    }
    return {.len = len};
  }
  auto n = numbers(params);
  if (final == '~') {
    if (n[0] == 200) {
      in_paste_ = true;
      paste_.clear();
      return {.len = len};
    }
    if (auto k = tildeKey(n[0])) {
      return {.len = len, .events = {named(modified(*k, n.size() > 1 ? n[1] : 1))}};
    }
    return {.len = len};
  }
  if (final == 'Z') return {.len = len, .events = {named("shift+tab")}};
  if (auto k = letterKey(final)) {
    return {.len = len, .events = {named(modified(*k, n.size() > 1 ? n[1] : 1))}};
  }
  return {.len = len};  // focus reports and sequences we do not use
}

}  // namespace kv::tui
