// What the terminal UI tests share: reading rendered text back as cells (for style queries and
// for comparing frames), a small virtual terminal for the renderer's output, and looking into
// commands.
#pragma once

#include <gtest/gtest.h>

// The Windows headers, which Asio brings in, define Yield() as a macro, which would take the
// place of the tests' own Yield: included here first and the macro dropped.
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#undef Yield
#endif

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/app.h"
#include "tui/runtime/msg.h"
#include "tui/style/cluster.h"
#include "tui/style/style.h"
#include "tui/style/text.h"

namespace kv::tui::testing {

// One cell of a screen.
struct Cell {
  std::string ch = " ";  // "" for the right half of a wide character
  bool bold = false;
  bool underline = false;
  bool reverse = false;
  std::optional<Color> fg;
  std::optional<Color> bg;
};

struct Attrs {
  bool bold = false, underline = false, reverse = false;
  std::optional<Color> fg, bg;

  void Apply(std::string_view params) {
    std::vector<int> n;
    int cur = 0;
    bool any = false;
    for (char c : params) {
      if (c == ';') {
        n.push_back(any ? cur : 0);
        cur = 0;
        any = false;
      } else {
        cur = cur * 10 + (c - '0');
        any = true;
      }
    }
    n.push_back(any ? cur : 0);
    for (size_t i = 0; i < n.size(); ++i) {
      switch (n[i]) {
        case 0:
          *this = Attrs{};
          break;
        case 1:
          bold = true;
          break;
        case 22:
          bold = false;
          break;
        case 4:
          underline = true;
          break;
        case 24:
          underline = false;
          break;
        case 7:
          reverse = true;
          break;
        case 27:
          reverse = false;
          break;
        case 39:
          fg.reset();
          break;
        case 49:
          bg.reset();
          break;
        case 38:
        case 48:
          if (i + 4 < n.size() && n[i + 1] == 2) {
            Color c{static_cast<std::uint8_t>(n[i + 2]), static_cast<std::uint8_t>(n[i + 3]),
                    static_cast<std::uint8_t>(n[i + 4])};
            (n[i] == 38 ? fg : bg) = c;
            i += 4;
          }
          break;
        default:
          break;
      }
    }
  }
};

// A grid of cells that escape sequences and text are written into, as a terminal does with the
// few sequences the renderer and the styles use (cursor position, erase line and screen, SGR).
class VirtualScreen {
 public:
  VirtualScreen(int width, int height) : width_(width), height_(height) { clear(); }

  // Writes terminal output at the cursor.
  void Apply(std::string_view out) {
    touched_.clear();
    for (size_t i = 0; i < out.size();) {
      Cluster c = NextCluster(out, i);
      std::string_view piece = out.substr(i, c.len);
      i += c.len;
      if (c.escape) {
        escape(piece);
        continue;
      }
      if (piece == "\n") {
        ++y_;
        x_ = 0;
        continue;
      }
      put(std::string(piece), c.width);
    }
  }

  // Rows written by the last Apply.
  const std::vector<int>& Touched() const { return touched_; }

  // The screen as text, trailing blanks of each row and trailing empty rows removed.
  std::string Text() const {
    std::vector<std::string> rows;
    for (const auto& row : cells_) {
      std::string s;
      for (const auto& c : row) s += c.ch;
      while (!s.empty() && s.back() == ' ') s.pop_back();
      rows.push_back(s);
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    std::string out;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out += '\n';
      out += rows[i];
    }
    return out;
  }
  const Cell& At(int x, int y) const {
    return cells_[static_cast<size_t>(y)][static_cast<size_t>(x)];
  }

 private:
  void clear() {
    cells_.assign(static_cast<size_t>(height_), std::vector<Cell>(static_cast<size_t>(width_)));
  }
  void escape(std::string_view e) {
    if (e.size() < 3 || e[1] != '[') return;
    char final = e.back();
    std::string_view params = e.substr(2, e.size() - 3);
    if (final == 'm') {
      attrs_.Apply(params);
    } else if (final == 'H') {
      int r = 1, c = 1;
      if (!params.empty()) {
        size_t semi = params.find(';');
        r = std::stoi(std::string(params.substr(0, semi)));
        if (semi != std::string_view::npos) c = std::stoi(std::string(params.substr(semi + 1)));
      }
      y_ = r - 1;
      x_ = c - 1;
    } else if (final == 'K') {
      if (y_ >= 0 && y_ < height_) {
        for (int x = params == "2" ? 0 : x_; x < width_; ++x) {
          cells_[static_cast<size_t>(y_)][static_cast<size_t>(x)] = Cell{};
        }
        mark(y_);
      }
    } else if (final == 'J' && params == "2") {
      clear();
    }
  }
  void put(std::string ch, int w) {
    if (y_ < 0 || y_ >= height_ || w <= 0) return;
    if (x_ + w > width_) return;
    Cell c{.ch = std::move(ch),
           .bold = attrs_.bold,
           .underline = attrs_.underline,
           .reverse = attrs_.reverse,
           .fg = attrs_.fg,
           .bg = attrs_.bg};
    auto& row = cells_[static_cast<size_t>(y_)];
    row[static_cast<size_t>(x_)] = c;
    if (w == 2) {
      c.ch = "";
      row[static_cast<size_t>(x_) + 1] = c;
    }
    x_ += w;
    mark(y_);
  }
  void mark(int y) {
    if (touched_.empty() || touched_.back() != y) touched_.push_back(y);
  }

  int width_, height_;
  int x_ = 0, y_ = 0;
  Attrs attrs_;
  std::vector<std::vector<Cell>> cells_;
  std::vector<int> touched_;
};

// Rendered text laid out as cells from the top left, one row per line.
inline VirtualScreen Cells(std::string_view text) {
  int w = std::max(1, Width(text) + 1);
  int h = Height(text);
  VirtualScreen s(w, h);
  s.Apply(text);
  return s;
}

// The text without escape sequences and without trailing blanks on any line.
inline std::string Plain(std::string_view text) {
  std::string out;
  auto lines = Lines(Strip(text));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string& line = lines[i];
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (i > 0) out += '\n';
    out += line;
  }
  return out;
}

// What a command yields, run on the calling thread.
inline Msg Yield(const Cmd& cmd) { return cmd ? cmd.Run() : Msg(); }

// The scene a command switches to, when it is a switch to a scene of type T.
template <class T>
std::shared_ptr<T> SwitchedTo(const Cmd& cmd) {
  Msg m = Yield(cmd);
  auto* sw = m.As<SceneSwitchMsg>();
  return sw ? std::dynamic_pointer_cast<T>(sw->next) : nullptr;
}

// The commands of a command: those of a batch, else the command itself.
inline std::vector<Cmd> Flatten(const Cmd& cmd) {
  if (!cmd) return {};
  if (cmd.Immediate()) {
    if (auto* b = cmd.Run().As<BatchMsg>()) return b->cmds;
  }
  return {cmd};
}

}  // namespace kv::tui::testing
