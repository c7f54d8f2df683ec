#include "tui/style/text.h"

#include <utf8proc.h>

#include <algorithm>

#include "tui/style/cluster.h"

namespace kv::tui {

namespace {

// Printable ASCII takes the short way: one byte, one cell.
bool plainASCII(unsigned char b) { return b >= 0x20 && b < 0x7f; }

int lineWidth(std::string_view line) {
  int w = 0;
  for (size_t i = 0; i < line.size();) {
    if (plainASCII(static_cast<unsigned char>(line[i]))) {
      ++w;
      ++i;
      continue;
    }
    Cluster c = NextCluster(line, i);
    w += c.width;
    i += c.len;
  }
  return w;
}

int placeOffset(Pos p, int room) {
  if (room <= 0) return 0;
  switch (p) {
    case Pos::Start:
      return 0;
    case Pos::Center:
      return room / 2;
    case Pos::End:
      return room;
  }
  return 0;
}

// One line wrapped to `width`; words are the runs between spaces.
void wrapLine(std::string_view line, int width, std::vector<std::string>& out) {
  std::string cur;
  int cur_w = 0;
  std::string pending_space;  // spaces between the line so far and the next word
  int pending_w = 0;
  size_t i = 0;
  auto flush = [&] {
    out.push_back(std::move(cur));
    cur.clear();
    cur_w = 0;
  };
  while (i < line.size()) {
    // Spaces.
    if (line[i] == ' ') {
      pending_space += ' ';
      ++pending_w;
      ++i;
      continue;
    }
    // A word (escape sequences ride along at no width).
    std::string word;
    int word_w = 0;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') {
      Cluster c = NextCluster(line, j);
      word.append(line.substr(j, c.len));
      word_w += c.width;
      j += c.len;
    }
    if (cur_w > 0 && cur_w + pending_w + word_w > width) flush();
    if (cur_w > 0) {
      cur += pending_space;
      cur_w += pending_w;
    }
    pending_space.clear();
    pending_w = 0;
    if (word_w <= width - cur_w) {
      cur += word;
      cur_w += word_w;
    } else {
      // Longer than a line: break it by cells.
      for (size_t k = 0; k < word.size();) {
        Cluster c = NextCluster(word, k);
        if (cur_w + c.width > width && cur_w > 0) flush();
        cur.append(word.substr(k, c.len));
        cur_w += c.width;
        k += c.len;
      }
    }
    i = j;
  }
  out.push_back(std::move(cur));
}

}  // namespace

int Width(std::string_view text) {
  int w = 0;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    w = std::max(w, lineWidth(text.substr(start, nl == std::string_view::npos ? nl : nl - start)));
    if (nl == std::string_view::npos) return w;
    start = nl + 1;
  }
}

int Height(std::string_view text) {
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::string Strip(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Cluster c = NextCluster(text, i);
    if (!c.escape) out.append(text.substr(i, c.len));
    i += c.len;
  }
  return out;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

std::string Truncate(std::string_view line, int width) {
  std::string out;
  out.reserve(line.size());
  int w = 0;
  bool styled = false;
  for (size_t i = 0; i < line.size();) {
    if (plainASCII(static_cast<unsigned char>(line[i]))) {
      if (w + 1 > width) {
        if (styled) out += "\x1b[0m";
        return out;
      }
      out += line[i++];
      ++w;
      continue;
    }
    Cluster c = NextCluster(line, i);
    if (c.escape) {
      out.append(line.substr(i, c.len));
      styled = true;
    } else if (w + c.width > width) {
      if (styled) out += "\x1b[0m";
      return out;
    } else {
      out.append(line.substr(i, c.len));
      w += c.width;
    }
    i += c.len;
  }
  return out;
}

std::string Wrap(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  std::vector<std::string> out;
  for (const auto& line : Lines(text)) {
    if (lineWidth(line) <= width) {
      out.push_back(line);
    } else {
      wrapLine(line, width, out);
    }
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return joined;
}

std::string Spaces(int n) { return n > 0 ? std::string(static_cast<size_t>(n), ' ') : ""; }

std::string JoinHorizontal(Pos v, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return "";
  std::vector<std::vector<std::string>> cols;
  std::vector<int> widths;
  int height = 0;
  for (const auto& b : blocks) {
    cols.push_back(Lines(b));
    widths.push_back(Width(b));
    height = std::max(height, static_cast<int>(cols.back().size()));
  }
  std::vector<std::string> rows(static_cast<size_t>(height));
  for (size_t c = 0; c < cols.size(); ++c) {
    int h = static_cast<int>(cols[c].size());
    int top = placeOffset(v, height - h);
    for (int r = 0; r < height; ++r) {
      std::string_view cell;
      if (r >= top && r < top + h) cell = cols[c][static_cast<size_t>(r - top)];
      rows[static_cast<size_t>(r)] += cell;
      // The last block needs no padding on the right.
      if (c + 1 < cols.size()) rows[static_cast<size_t>(r)] += Spaces(widths[c] - lineWidth(cell));
    }
  }
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += '\n';
    out += rows[r];
  }
  return out;
}

std::string JoinVertical(Pos h, const std::vector<std::string>& blocks) {
  std::vector<std::string> lines;
  for (const auto& b : blocks) {
    for (auto& l : Lines(b)) lines.push_back(std::move(l));
  }
  int width = 0;
  std::vector<int> widths;
  for (const auto& l : lines) {
    widths.push_back(lineWidth(l));
    width = std::max(width, widths.back());
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    int room = width - widths[i];
    int left = placeOffset(h, room);
    out += Spaces(left);
    out += lines[i];
    out += Spaces(room - left);
  }
  return out;
}

std::string Place(int width, int height, Pos h, Pos v, std::string_view block) {
  auto lines = Lines(block);
  int block_w = Width(block);
  int left = placeOffset(h, width - block_w);
  int inner_w = std::max(width, block_w);
  std::vector<std::string> placed;
  int top = placeOffset(v, height - static_cast<int>(lines.size()));
  for (int i = 0; i < top; ++i) placed.push_back(Spaces(inner_w));
  for (const auto& l : lines) {
    int w = lineWidth(l);
    // Lines keep their places inside the block: the block moves as one.
    placed.push_back(Spaces(left) + l + Spaces(inner_w - left - w));
  }
  while (static_cast<int>(placed.size()) < height) placed.push_back(Spaces(inner_w));
  std::string out;
  for (size_t i = 0; i < placed.size(); ++i) {
    if (i > 0) out += '\n';
    out += placed[i];
  }
  return out;
}

}  // namespace kv::tui
