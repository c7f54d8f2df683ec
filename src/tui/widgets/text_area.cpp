#include "tui/widgets/text_area.h"

#include <algorithm>

#include "tui/style/text.h"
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
  row_ = col_ = top_ = top_seg_ = left_ = 0;
  insert(chars(text));
  ++revision_;
}

std::vector<std::string> TextArea::chars(std::string_view text) const {
  return keep_controls ? detail::FileChars(text) : detail::Chars(text, true);
}

int TextArea::count() const {
  int n = static_cast<int>(lines_.size()) - 1;
  for (const auto& l : lines_) n += static_cast<int>(l.size());
  return n;
}

void TextArea::SetCursor(int row, int col) {
  row_ = std::clamp(row, 0, static_cast<int>(lines_.size()) - 1);
  col_ = std::clamp(col, 0, static_cast<int>(line().size()));
  follow();
}

void TextArea::insert(const std::vector<std::string>& chars) {
  int room = char_limit > 0 ? char_limit - count() : static_cast<int>(chars.size());
  bool changed = false;
  for (const auto& ch : chars) {
    if (room-- <= 0) break;
    changed = true;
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
  if (changed) ++revision_;
  follow();
}

int TextArea::gutter() const {
  if (!line_numbers) return 0;
  int digits = static_cast<int>(std::to_string(lines_.size()).size());
  return std::max(digits, 3) + 1;
}

int TextArea::textWidth() const { return std::max(width - gutter(), 1); }

std::string TextArea::shown(const std::string& ch) const {
  if (ch == "\t") return Spaces(tab_width);
  const auto b = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1 && (b < 0x20 || b == 0x7f)) return "·";
  if (ch.size() == 1 && b >= 0x80) return "�";  // a byte that is not UTF-8
  if (ch.size() == 2 && b == 0xc2 && static_cast<unsigned char>(ch[1]) < 0xa0) return "·";
  return ch;
}

int TextArea::cells(const std::string& ch) const { return detail::CharWidth(shown(ch)); }

std::vector<int> TextArea::segments(int i) const {
  if (!soft_wrap) return {0};
  const Line& l = lines_[static_cast<size_t>(i)];
  const int tw = textWidth();
  std::vector<int> starts{0};
  int used = 0;
  for (int c = 0; c <= static_cast<int>(l.size()); ++c) {
    const int w = c < static_cast<int>(l.size()) ? cells(l[static_cast<size_t>(c)]) : 1;
    if (used > 0 && used + w > tw) {
      starts.push_back(c);
      used = 0;
    }
    used += w;
  }
  return starts;
}

int TextArea::segmentOf(int i, int col) const {
  auto s = segments(i);
  int seg = 0;
  for (int k = 0; k < static_cast<int>(s.size()); ++k) {
    if (s[static_cast<size_t>(k)] <= col) seg = k;
  }
  return seg;
}

int TextArea::DisplayColumn() const {
  if (!soft_wrap) return col_;
  return col_ - segments(row_)[static_cast<size_t>(segmentOf(row_, col_))];
}

void TextArea::follow() {
  row_ = std::clamp(row_, 0, static_cast<int>(lines_.size()) - 1);
  col_ = std::clamp(col_, 0, static_cast<int>(line().size()));
  const int rows = std::max(height, 1);
  if (soft_wrap) {
    left_ = 0;
    top_ = std::clamp(top_, 0, static_cast<int>(lines_.size()) - 1);
    top_seg_ = std::clamp(top_seg_, 0, static_cast<int>(segments(top_).size()) - 1);
    const int cseg = segmentOf(row_, col_);
    if (row_ < top_ || (row_ == top_ && cseg < top_seg_)) {
      top_ = row_;
      top_seg_ = cseg;
      return;
    }
    // Display rows from the top to the cursor's row, counted only as far as needed.
    if (row_ - top_ >= rows) {
      top_ = row_ - rows + 1;
      top_seg_ = 0;
    }
    int between = cseg + 1 - top_seg_;
    for (int i = top_; i < row_; ++i) between += static_cast<int>(segments(i).size());
    while (between > rows) {
      if (++top_seg_ >= static_cast<int>(segments(top_).size())) {
        ++top_;
        top_seg_ = 0;
      }
      --between;
    }
    return;
  }
  top_seg_ = 0;
  if (row_ < top_) top_ = row_;
  if (row_ >= top_ + rows) top_ = row_ - rows + 1;
  top_ = std::clamp(top_, 0, std::max(0, static_cast<int>(lines_.size()) - rows));
  if (col_ < left_) left_ = col_;
  // The cursor's cell must fit: the characters from left_ to it take at most the width − 1.
  const int tw = textWidth();
  auto w = [&] {
    int sum = 0;
    for (int i = left_; i < col_; ++i) sum += cells(line()[static_cast<size_t>(i)]);
    return sum;
  };
  while (left_ < col_ && w() > tw - 1) ++left_;
}

Cmd TextArea::Update(const Msg& msg) {
  if (!focused_) return {};
  if (auto* p = msg.As<PasteMsg>()) {
    // Terminals paste line breaks as CR (or CR LF): typed text, so they break the line.
    std::string text;
    text.reserve(p->text.size());
    for (size_t i = 0; i < p->text.size(); ++i) {
      const char c = p->text[i];
      if (c != '\r') {
        text += c;
      } else if (i + 1 >= p->text.size() || p->text[i + 1] != '\n') {
        text += '\n';
      }
    }
    insert(chars(text));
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
  if (key == "tab" && keep_controls) {
    insert({"\t"});
    return {};
  }
  if (key == "backspace" || key == "ctrl+h") {
    if (col_ > 0) {
      line().erase(line().begin() + col_ - 1);
      --col_;
      ++revision_;
    } else if (row_ > 0) {
      Line rest = std::move(line());
      lines_.erase(lines_.begin() + row_);
      --row_;
      col_ = static_cast<int>(line().size());
      line().insert(line().end(), rest.begin(), rest.end());
      ++revision_;
    }
  } else if (key == "delete") {
    if (col_ < n) {
      line().erase(line().begin() + col_);
      ++revision_;
    } else if (row_ + 1 < static_cast<int>(lines_.size())) {
      Line next = std::move(lines_[static_cast<size_t>(row_) + 1]);
      lines_.erase(lines_.begin() + row_ + 1);
      line().insert(line().end(), next.begin(), next.end());
      ++revision_;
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
    if (col_ < n) ++revision_;
    line().resize(static_cast<size_t>(col_));
  } else if (key == "ctrl+u") {
    if (col_ > 0) ++revision_;
    line().erase(line().begin(), line().begin() + col_);
    col_ = 0;
  } else {
    return {};
  }
  follow();
  return {};
}

std::string TextArea::rowView(int i, int from, int to, int& used) const {
  const Line& l = lines_[static_cast<size_t>(i)];
  const int tw = textWidth();
  std::string row;
  // `to` is where the next display row begins; the end of the line is drawn only as the cursor.
  for (int c = from; c < to && c <= static_cast<int>(l.size()); ++c) {
    const bool at_cursor = focused_ && i == row_ && c == col_;
    if (c == static_cast<int>(l.size()) && !at_cursor) break;
    std::string ch = c < static_cast<int>(l.size()) ? shown(l[static_cast<size_t>(c)]) : " ";
    const int w = detail::CharWidth(ch);
    if (used + w > tw) break;
    row += at_cursor ? cursor_style.Render(ch) : text_style.Render(ch);
    used += w;
  }
  return row;
}

std::string TextArea::View() const {
  std::vector<std::string> rows;
  const int g = gutter();
  const int tw = textWidth();
  auto number = [&](int i) {
    if (g == 0) return std::string();
    if (i < 0) return Spaces(g);
    std::string n = std::to_string(i + 1);
    return line_number_style.Render(Spaces(g - 1 - static_cast<int>(n.size())) + n) + " ";
  };
  const bool empty = lines_.size() == 1 && lines_[0].empty();
  if (empty && !placeholder.empty()) {
    std::string ph = Truncate(placeholder, tw);
    rows.push_back(number(0) + placeholder_style.Render(ph) + Spaces(tw - Width(ph)));
  }
  for (int i = top_; rows.size() < static_cast<size_t>(height) &&
                     i < static_cast<int>(lines_.size()) && !(empty && !placeholder.empty());
       ++i) {
    const int size = static_cast<int>(lines_[static_cast<size_t>(i)].size());
    std::vector<int> segs = segments(i);
    segs.push_back(size + 1);
    for (int s = i == top_ ? top_seg_ : 0;
         s + 1 < static_cast<int>(segs.size()) && rows.size() < static_cast<size_t>(height); ++s) {
      int used = 0;
      const int from = soft_wrap ? segs[static_cast<size_t>(s)] : left_;
      const int to = soft_wrap ? segs[static_cast<size_t>(s) + 1] : size + 1;
      std::string row = rowView(i, from, to, used);
      rows.push_back(number(s == 0 ? i : -1) + row + Spaces(tw - used));
    }
  }
  while (rows.size() < static_cast<size_t>(height)) rows.push_back(Spaces(g + tw));
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += '\n';
    out += rows[r];
  }
  return out;
}

}  // namespace kv::tui
