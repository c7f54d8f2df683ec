// A table: columns with fixed widths, rows of text, a selected row (the cursor) and scrolling
// that keeps the cursor in view.
#pragma once

#include <string>
#include <vector>

#include "tui/runtime/msg.h"
#include "tui/style/style.h"

namespace kv::tui {

struct TableColumn {
  std::string title;
  int width = 0;
};

// Keys of each move; a screen replaces bindings it wants for itself.
struct TableKeyMap {
  std::vector<std::string> line_up = {"up", "k"};
  std::vector<std::string> line_down = {"down", "j"};
  std::vector<std::string> page_up = {"pgup", "b"};
  std::vector<std::string> page_down = {"pgdown", "f", " "};
  std::vector<std::string> half_page_up = {"ctrl+u", "u"};
  std::vector<std::string> half_page_down = {"ctrl+d", "d"};
  std::vector<std::string> goto_top = {"home", "g"};
  std::vector<std::string> goto_bottom = {"end", "G"};
};

struct TableStyles {
  Style header = Style().Bold().Padding(0, 1);
  Style cell = Style().Padding(0, 1);
  Style selected = Style().Bold().Foreground(Hex("#3B82F6"));
};

class Table {
 public:
  using Row = std::vector<std::string>;

  TableKeyMap keys;
  TableStyles styles;

  void SetColumns(std::vector<TableColumn> columns) { columns_ = std::move(columns); }
  const std::vector<TableColumn>& Columns() const { return columns_; }
  // Replaces the rows, each cell plain text (escape sequences and control characters are
  // removed); a cursor beyond the last row moves to it (with no rows nothing is selected).
  void SetRows(std::vector<Row> rows);
  const std::vector<Row>& Rows() const { return rows_; }
  // Rows shown under the header.
  void SetHeight(int rows);
  int Height() const { return height_; }

  int Cursor() const { return cursor_; }
  void SetCursor(int row);
  // The selected row, or null.
  const Row* Selected() const;

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  void MoveUp(int n);
  void MoveDown(int n);
  void GotoTop() { SetCursor(0); }
  void GotoBottom() { SetCursor(static_cast<int>(rows_.size()) - 1); }

  // The key map's moves while focused.
  Cmd Update(const Msg& msg);
  // The header, then exactly Height() rows.
  std::string View() const;

 private:
  void follow();
  std::string renderRow(const Row& row, const Style& cell_style) const;

  std::vector<TableColumn> columns_;
  std::vector<Row> rows_;
  int height_ = 10;
  int cursor_ = 0;
  int start_ = 0;  // first row shown
  bool focused_ = false;
};

}  // namespace kv::tui
