#include "tui/widgets/text_input.h"

#include <algorithm>
#include <chrono>

#include "tui/widgets/chars.h"

namespace kv::tui {

namespace {

constexpr auto kBlinkInterval = std::chrono::milliseconds(530);

bool isSpace(const std::string& ch) { return ch == " "; }

int widthOf(const std::vector<std::string>& chars, size_t from, size_t to) {
  int w = 0;
  for (size_t i = from; i < to && i < chars.size(); ++i) w += detail::CharWidth(chars[i]);
  return w;
}

}  // namespace

TextInput::TextInput() : token_(std::make_shared<int>(0)) {}

Cmd TextInput::Focus() {
  focused_ = true;
  return restartBlink();
}

void TextInput::Blur() {
  focused_ = false;
  ++tag_;  // ends the running blink chain
}

std::string TextInput::Value() const { return detail::Join(chars_, 0, chars_.size()); }

void TextInput::SetValue(std::string_view value) {
  chars_ = detail::Chars(value);
  if (char_limit > 0 && static_cast<int>(chars_.size()) > char_limit)
    chars_.resize(static_cast<size_t>(char_limit));
  pos_ = static_cast<int>(chars_.size());
  scroll();
}

void TextInput::SetPosition(int pos) {
  pos_ = std::clamp(pos, 0, static_cast<int>(chars_.size()));
  scroll();
}

Cmd TextInput::Blink() {
  return Tick(kBlinkInterval, [owner = token_.get(), tag = tag_](auto) {
    return Msg(BlinkMsg{.owner = owner, .tag = tag});
  });
}

Cmd TextInput::restartBlink() {
  cursor_on_ = true;
  ++tag_;
  return Blink();
}

std::vector<std::string> TextInput::shown() const {
  switch (echo) {
    case EchoMode::Normal:
      return chars_;
    case EchoMode::Password:
      return std::vector<std::string>(chars_.size(), echo_char);
    case EchoMode::None:
      return {};
  }
  return chars_;
}

void TextInput::insert(std::string_view text) {
  auto add = detail::Chars(text);
  if (char_limit > 0) {
    int room = char_limit - static_cast<int>(chars_.size());
    if (room <= 0) return;
    if (static_cast<int>(add.size()) > room) add.resize(static_cast<size_t>(room));
  }
  chars_.insert(chars_.begin() + pos_, add.begin(), add.end());
  pos_ += static_cast<int>(add.size());
}

void TextInput::erase(int from, int to) {
  from = std::clamp(from, 0, static_cast<int>(chars_.size()));
  to = std::clamp(to, from, static_cast<int>(chars_.size()));
  chars_.erase(chars_.begin() + from, chars_.begin() + to);
  if (pos_ > to) {
    pos_ -= to - from;
  } else if (pos_ > from) {
    pos_ = from;
  }
}

int TextInput::wordLeft() const {
  int i = pos_;
  while (i > 0 && isSpace(chars_[static_cast<size_t>(i) - 1])) --i;
  while (i > 0 && !isSpace(chars_[static_cast<size_t>(i) - 1])) --i;
  return i;
}

int TextInput::wordRight() const {
  int n = static_cast<int>(chars_.size());
  int i = pos_;
  while (i < n && isSpace(chars_[static_cast<size_t>(i)])) ++i;
  while (i < n && !isSpace(chars_[static_cast<size_t>(i)])) ++i;
  return i;
}

void TextInput::scroll() {
  if (width <= 0) {
    offset_ = 0;
    return;
  }
  auto s = shown();
  int p = std::min(pos_, static_cast<int>(s.size()));
  offset_ = std::min(offset_, p);
  while (offset_ < p && widthOf(s, static_cast<size_t>(offset_), static_cast<size_t>(p)) > width)
    ++offset_;
  // Show as much as fits when the text got shorter.
  while (offset_ > 0 && widthOf(s, static_cast<size_t>(offset_) - 1, s.size()) <= width) --offset_;
}

Cmd TextInput::Update(const Msg& msg) {
  if (auto* b = msg.As<BlinkMsg>()) {
    if (b->owner != token_.get() || b->tag != tag_ || !focused_) return {};
    cursor_on_ = !cursor_on_;
    return Blink();
  }
  if (!focused_) return {};
  if (auto* p = msg.As<PasteMsg>()) {
    insert(p->text);
    scroll();
    return restartBlink();
  }
  auto* k = msg.As<KeyMsg>();
  if (k == nullptr) return {};
  const std::string& key = k->key;
  int n = static_cast<int>(chars_.size());
  if (k->text) {
    insert(key);
  } else if (key == "backspace" || key == "ctrl+h") {
    if (pos_ > 0) erase(pos_ - 1, pos_);
  } else if (key == "delete" || key == "ctrl+d") {
    if (pos_ < n) erase(pos_, pos_ + 1);
  } else if (key == "left" || key == "ctrl+b") {
    pos_ = std::max(0, pos_ - 1);
  } else if (key == "right") {
    pos_ = std::min(n, pos_ + 1);
  } else if (key == "home" || key == "ctrl+a") {
    pos_ = 0;
  } else if (key == "end" || key == "ctrl+e") {
    pos_ = n;
  } else if (key == "ctrl+u") {
    erase(0, pos_);
  } else if (key == "ctrl+k") {
    erase(pos_, n);
  } else if (key == "ctrl+w" || key == "alt+backspace") {
    erase(wordLeft(), pos_);
  } else if (key == "alt+left" || key == "ctrl+left") {
    pos_ = wordLeft();
  } else if (key == "alt+right" || key == "ctrl+right") {
    pos_ = wordRight();
  } else {
    return {};
  }
  scroll();
  return restartBlink();
}

std::string TextInput::View() const {
  auto cursor = [&](const std::string& ch, const Style& otherwise) {
    return focused_ && cursor_on_ ? cursor_style.Render(ch) : otherwise.Render(ch);
  };
  std::string out = prompt_style.Render(prompt);
  if (chars_.empty() && !placeholder.empty()) {
    auto ph = detail::Chars(placeholder);
    std::string first = ph.empty() ? " " : ph[0];
    size_t end = ph.size();
    int used = detail::CharWidth(first);
    if (width > 0) {
      end = 1;
      while (end < ph.size() && used + detail::CharWidth(ph[end]) <= width)
        used += detail::CharWidth(ph[end++]);
    } else {
      used = widthOf(ph, 0, ph.size());
    }
    out += cursor(first, placeholder_style);
    if (end > 1) out += placeholder_style.Render(detail::Join(ph, 1, end));
    if (width > 0) out += Spaces(width + 1 - used);
    return out;
  }

  auto s = shown();
  size_t from = static_cast<size_t>(std::min(offset_, static_cast<int>(s.size())));
  size_t p = static_cast<size_t>(std::min(pos_, static_cast<int>(s.size())));
  size_t end = s.size();
  if (width > 0) {
    int w = 0;
    end = from;
    while (end < s.size() && w + detail::CharWidth(s[end]) <= width)
      w += detail::CharWidth(s[end++]);
  }
  std::string before = detail::Join(s, from, p);
  std::string at = p < end ? s[p] : " ";
  std::string after = p < end ? detail::Join(s, p + 1, end) : "";
  if (!before.empty()) out += text_style.Render(before);
  out += cursor(at, text_style);
  if (!after.empty()) out += text_style.Render(after);
  if (width > 0) out += Spaces(width + 1 - Width(before) - Width(at) - Width(after));
  return out;
}

}  // namespace kv::tui
