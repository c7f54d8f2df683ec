#include "tui/widgets/table.h"

#include <algorithm>

#include "tui/style/safe.h"

namespace kv::tui {

namespace {

bool bound(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// `text` in exactly `width` cells, cut with "…" when it is longer.
std::string fit(const std::string& text, int width) {
  if (width <= 0) return "";
  int w = Width(text);
  if (w > width)
    return Truncate(text, width - 1) + "…" + Spaces(width - 1 - Width(Truncate(text, width - 1)));
  return text + Spaces(width - w);
}

}  // namespace

void Table::SetRows(std::vector<Row> rows) {
  // Cells are plain text, often from outside (names, paths): the table's styles colour them.
  for (auto& row : rows) {
    for (auto& cell : row) cell = SafeLine(cell);
  }
  rows_ = std::move(rows);
  if (cursor_ > static_cast<int>(rows_.size()) - 1) cursor_ = static_cast<int>(rows_.size()) - 1;
  follow();
}

void Table::SetHeight(int rows) {
  height_ = std::max(1, rows);
  follow();
}

void Table::SetCursor(int row) {
  cursor_ = std::clamp(row, 0, std::max(0, static_cast<int>(rows_.size()) - 1));
  follow();
}

const Table::Row* Table::Selected() const {
  if (cursor_ < 0 || cursor_ >= static_cast<int>(rows_.size())) return nullptr;
  return &rows_[static_cast<size_t>(cursor_)];
}

void Table::MoveUp(int n) { SetCursor(cursor_ - n); }
void Table::MoveDown(int n) { SetCursor(cursor_ + n); }

void Table::follow() {
  int n = static_cast<int>(rows_.size());
  if (cursor_ < start_) start_ = std::max(0, cursor_);
  if (cursor_ >= start_ + height_) start_ = cursor_ - height_ + 1;
  start_ = std::clamp(start_, 0, std::max(0, n - height_));
}

Cmd Table::Update(const Msg& msg) {
  if (!focused_) return {};
  auto* k = msg.As<KeyMsg>();
  if (k == nullptr) return {};
  const std::string& key = k->key;
  if (bound(keys.line_up, key)) {
    MoveUp(1);
  } else if (bound(keys.line_down, key)) {
    MoveDown(1);
  } else if (bound(keys.page_up, key)) {
    MoveUp(height_);
  } else if (bound(keys.page_down, key)) {
    MoveDown(height_);
  } else if (bound(keys.half_page_up, key)) {
    MoveUp(std::max(1, height_ / 2));
  } else if (bound(keys.half_page_down, key)) {
    MoveDown(std::max(1, height_ / 2));
  } else if (bound(keys.goto_top, key)) {
    GotoTop();
  } else if (bound(keys.goto_bottom, key)) {
    GotoBottom();
  }
  return {};
}

std::string Table::renderRow(const Row& row, const Style& cell_style) const {
  std::string out;
  for (size_t c = 0; c < columns_.size(); ++c) {
    out += cell_style.Render(fit(c < row.size() ? row[c] : "", columns_[c].width));
  }
  return out;
}

std::string Table::View() const {
  std::vector<std::string> cells;
  for (const auto& col : columns_) cells.push_back(styles.header.Render(fit(col.title, col.width)));
  std::string out = JoinHorizontal(Pos::Start, cells);
  int row_w = Width(renderRow({}, styles.cell));
  for (int r = 0; r < height_; ++r) {
    out += '\n';
    int i = start_ + r;
    if (i >= static_cast<int>(rows_.size())) {
      out += Spaces(row_w);
      continue;
    }
    const Row& row = rows_[static_cast<size_t>(i)];
    if (i == cursor_) {
      out += styles.selected.Render(renderRow(row, styles.cell));
    } else {
      out += renderRow(row, styles.cell);
    }
  }
  return out;
}

}  // namespace kv::tui
