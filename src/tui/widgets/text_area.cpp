#include "tui/widgets/text_area.h"

#include <algorithm>

#include "tui/widgets/chars.h"

namespace kv::tui {

Cmd TextArea::Focus() {
  focused_ = true;
  return {};
}

std::string TextArea::Value() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += detail::Join(lines_[i], 0, lines_[i].size());
  }
  return out;
}

void TextArea::SetValue(std::string_view text) {
  lines_ = {Line{}};
  row_ = col_ = top_ = left_ = 0;
  insert(detail::Chars(text, true));
}

int TextArea::count() const {
  int n = static_cast<int>(lines_.size()) - 1;
  for (const auto& l : lines_) n += static_cast<int>(l.size());
  return n;
}

void TextArea::insert(const std::vector<std::string>& chars) {
  int room = char_limit > 0 ? char_limit - count() : static_cast<int>(chars.size());
  for (const auto& ch : chars) {
    if (room-- <= 0) break;
    if (ch == "\n") {
      Line rest(line().begin() + col_, line().end());
      line().resize(static_cast<size_t>(col_));
      lines_.insert(lines_.begin() + row_ + 1, std::move(rest));
      ++row_;
      col_ = 0;
    } else {
      line().insert(line().begin() + col_, ch);
      ++col_;
    }
  }
  follow();
}

void TextArea::follow() {
  row_ = std::clamp(row_, 0, static_cast<int>(lines_.size()) - 1);
  col_ = std::clamp(col_, 0, static_cast<int>(line().size()));
  if (row_ < top_) top_ = row_;
  if (row_ >= top_ + height) top_ = row_ - height + 1;
  top_ = std::clamp(top_, 0, std::max(0, static_cast<int>(lines_.size()) - height));
  if (col_ < left_) left_ = col_;
  // The cursor's cell must fit: the characters from left_ to it take at most width − 1 cells.
  auto w = [&] {
    int sum = 0;
    for (int i = left_; i < col_; ++i) sum += detail::CharWidth(line()[static_cast<size_t>(i)]);
    return sum;
  };
  while (left_ < col_ && w() > width - 1) ++left_;
}

Cmd TextArea::Update(const Msg& msg) {
  if (!focused_) return {};
  if (auto* p = msg.As<PasteMsg>()) {
    insert(detail::Chars(p->text, true));
    return {};
  }
  auto* k = msg.As<KeyMsg>();
  if (k == nullptr) return {};
  const std::string& key = k->key;
  const int n = static_cast<int>(line().size());
  if (k->text) {
    insert({key});
    return {};
  }
  if (key == "enter") {
    insert({"\n"});
    return {};
  }
  if (key == "backspace" || key == "ctrl+h") {
    if (col_ > 0) {
      line().erase(line().begin() + col_ - 1);
      --col_;
    } else if (row_ > 0) {
      Line rest = std::move(line());
      lines_.erase(lines_.begin() + row_);
      --row_;
      col_ = static_cast<int>(line().size());
      line().insert(line().end(), rest.begin(), rest.end());
    }
  } else if (key == "delete") {
    if (col_ < n) {
      line().erase(line().begin() + col_);
    } else if (row_ + 1 < static_cast<int>(lines_.size())) {
      Line next = std::move(lines_[static_cast<size_t>(row_) + 1]);
      lines_.erase(lines_.begin() + row_ + 1);
      line().insert(line().end(), next.begin(), next.end());
    }
  } else if (key == "left") {
    if (col_ > 0) {
      --col_;
    } else if (row_ > 0) {
      --row_;
      col_ = static_cast<int>(line().size());
    }
  } else if (key == "right") {
    if (col_ < n) {
      ++col_;
    } else if (row_ + 1 < static_cast<int>(lines_.size())) {
      ++row_;
      col_ = 0;
    }
  } else if (key == "up") {
    --row_;
  } else if (key == "down") {
    ++row_;
  } else if (key == "pgup") {
    row_ -= height;
  } else if (key == "pgdown") {
    row_ += height;
  } else if (key == "home" || key == "ctrl+a") {
    col_ = 0;
  } else if (key == "end" || key == "ctrl+e") {
    col_ = n;
  } else if (key == "ctrl+k") {
    line().resize(static_cast<size_t>(col_));
  } else if (key == "ctrl+u") {
    line().erase(line().begin(), line().begin() + col_);
    col_ = 0;
  } else {
    return {};
  }
  follow();
  return {};
}

std::string TextArea::View() const {
  std::string out;
  const bool empty = lines_.size() == 1 && lines_[0].empty();
  for (int r = 0; r < height; ++r) {
    if (r > 0) out += '\n';
    int i = top_ + r;
    std::string row;
    int used = 0;
    if (empty && r == 0 && !placeholder.empty()) {
      std::string ph = Truncate(placeholder, width);
      used = Width(ph);
      row = placeholder_style.Render(ph);
    } else if (i < static_cast<int>(lines_.size())) {
      const Line& l = lines_[static_cast<size_t>(i)];
      for (int c = left_; c <= static_cast<int>(l.size()); ++c) {
        bool at_cursor = focused_ && i == row_ && c == col_;
        if (c == static_cast<int>(l.size()) && !at_cursor) break;
        std::string ch = c < static_cast<int>(l.size()) ? l[static_cast<size_t>(c)] : " ";
        int w = detail::CharWidth(ch);
        if (used + w > width) break;
        row += at_cursor ? cursor_style.Render(ch) : text_style.Render(ch);
        used += w;
      }
    }
    out += row + Spaces(width - used);
  }
  return out;
}

}  // namespace kv::tui
