#include "platform/windows/console_screen.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace kv::platform::win {

namespace {

// The console's 16 colours as a console attribute's bits index them (blue 1, green 2, red 4,
// bright 8), in the classic palette.
struct Rgb {
  int r, g, b;
};
constexpr std::array<Rgb, 16> kPalette = {{{0, 0, 0},       {0, 0, 128},     {0, 128, 0},
                                           {0, 128, 128},   {128, 0, 0},     {128, 0, 128},
                                           {128, 128, 0},   {192, 192, 192}, {128, 128, 128},
                                           {0, 0, 255},     {0, 255, 0},     {0, 255, 255},
                                           {255, 0, 0},     {255, 0, 255},   {255, 255, 0},
                                           {255, 255, 255}}};
// The terminal's colour numbers 0-7 (black, red, green, yellow, blue, magenta, cyan, white).
constexpr std::array<int, 8> kAnsi = {0, 4, 2, 6, 1, 5, 3, 7};

bool grey(int index) { return index == 0 || index == 7 || index == 8 || index == 15; }

// The nearest of the 16, weighted as the eye sees; a clearly coloured one never becomes a grey.
int nearest(Rgb c) {
  const bool coloured = std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}) > 48;
  int best = 0;
  long best_d = -1;
  for (int i = 0; i < 16; ++i) {
    if (coloured && grey(i)) continue;
    const Rgb& p = kPalette[i];
    const long rm = (c.r + p.r) / 2;
    const long dr = c.r - p.r, dg = c.g - p.g, db = c.b - p.b;
    const long d = ((512 + rm) * dr * dr >> 8) + 4 * dg * dg + ((767 - rm) * db * db >> 8);
    if (best_d < 0 || d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

Rgb xterm256(int n) {
  if (n < 16) return kPalette[n < 8 ? kAnsi[n] : kAnsi[n - 8] | 8];
  if (n < 232) {
    n -= 16;
    auto level = [](int v) { return v == 0 ? 0 : 55 + 40 * v; };
    return {level(n / 36), level(n / 6 % 6), level(n % 6)};
  }
  const int v = 8 + 10 * (n - 232);
  return {v, v, v};
}

std::vector<int> numbers(std::string_view params) {
  std::vector<int> out;
  size_t start = 0;
  for (;;) {
    size_t end = params.find(';', start);
    std::string_view p = params.substr(start, end == std::string_view::npos ? end : end - start);
    int v = 0;
    if (!p.empty()) std::from_chars(p.data(), p.data() + p.size(), v);
    out.push_back(v);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The length of the UTF-8 character that starts with `lead`, 0 if it starts none.
size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

bool ConsoleRunsSequences(HANDLE buffer) {
  HANDLE probe = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return true;
  DWORD mode = 0;
  ::GetConsoleMode(buffer, &mode);
  bool runs = ::SetConsoleMode(probe, mode | ENABLE_PROCESSED_OUTPUT |
                                          ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  if (runs) {
    CONSOLE_SCREEN_BUFFER_INFO before{}, after{};
    DWORD put = 0;
    runs = ::GetConsoleScreenBufferInfo(probe, &before) &&
           ::WriteConsoleW(probe, L"\x1b[0m", 4, &put, nullptr) &&
           ::GetConsoleScreenBufferInfo(probe, &after) &&
           after.dwCursorPosition.X == before.dwCursorPosition.X &&
           after.dwCursorPosition.Y == before.dwCursorPosition.Y;
  }
  ::CloseHandle(probe);
  return runs;
}

ConsoleScreen::ConsoleScreen(HANDLE shown) : shown_(shown), current_(shown) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const bool known = ::GetConsoleScreenBufferInfo(shown, &info) != 0;
  if (known) defaults_ = info.wAttributes & 0xFF;
  alt_ = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (alt_ == INVALID_HANDLE_VALUE) return;
  // The alternate screen is as large as the user's window, so it has no rows to scroll.
  const SHORT cols = info.srWindow.Right - info.srWindow.Left + 1;
  const SHORT rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  if (known && cols > 0 && rows > 0) {
    SMALL_RECT window{0, 0, static_cast<SHORT>(cols - 1), static_cast<SHORT>(rows - 1)};
    if (!::SetConsoleScreenBufferSize(alt_, {cols, rows})) {
      ::SetConsoleWindowInfo(alt_, TRUE, &window);
      ::SetConsoleScreenBufferSize(alt_, {cols, rows});
    }
  }
  ::SetConsoleTextAttribute(alt_, defaults_);
}

ConsoleScreen::~ConsoleScreen() {
  Leave();
  if (alt_ != INVALID_HANDLE_VALUE) ::CloseHandle(alt_);
}

void ConsoleScreen::Leave() {
  if (HANDLE was = current_.exchange(shown_); was != shown_) {
    // Wine's console, drawing on a terminal, sends only what changes in the buffer shown and
    // nothing when another is shown: the program's screen is cleared while it still shows, so
    // no frame stays on the terminal after it (Windows shows the user's screen anyway).
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(was, &info)) {
      DWORD done = 0;
      const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
      ::FillConsoleOutputAttribute(was, defaults_, cells, {0, 0}, &done);
      ::FillConsoleOutputCharacterW(was, L' ', cells, {0, 0}, &done);
      // Its cursor moves only while shown: shown, then home, where the user's prompt goes.
      CONSOLE_CURSOR_INFO cursor{};
      if (::GetConsoleCursorInfo(was, &cursor)) {
        cursor.bVisible = TRUE;
        ::SetConsoleCursorInfo(was, &cursor);
      }
      ::SetConsoleCursorPosition(was, {0, 0});
    }
    ::SetConsoleActiveScreenBuffer(shown_);
  }
  CONSOLE_CURSOR_INFO cursor{};
  if (::GetConsoleCursorInfo(shown_, &cursor) && !cursor.bVisible) {
    cursor.bVisible = TRUE;
    ::SetConsoleCursorInfo(shown_, &cursor);
  }
}

bool ConsoleScreen::origin(SHORT& left, SHORT& top, SHORT& width, SHORT& height) const {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(current_, &info)) return false;
  left = info.srWindow.Left;
  top = info.srWindow.Top;
  width = static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1);
  height = static_cast<SHORT>(info.srWindow.Bottom - info.srWindow.Top + 1);
  return width > 0 && height > 0;
}

WORD ConsoleScreen::attribute() const {
  int f = fg_.value_or(defaults_ & 0x0F);
  int b = bg_.value_or((defaults_ >> 4) & 0x0F);
  if (bold_) f |= 8;
  if (reverse_) std::swap(f, b);
  // A colour the console has no shade for may land on the background's: kept readable.
  if (f == b) f ^= 8;
  WORD a = static_cast<WORD>(f | (b << 4));
  if (underline_) a |= COMMON_LVB_UNDERSCORE;
  return a;
}

void ConsoleScreen::erase(int x0, int x1, int row) {
  SHORT left, top, width, height;
  if (!origin(left, top, width, height) || row < 0 || row >= height) return;
  x0 = std::clamp(x0, 0, static_cast<int>(width));
  x1 = std::clamp(x1, 0, static_cast<int>(width));
  if (x1 <= x0) return;
  const COORD at{static_cast<SHORT>(left + x0), static_cast<SHORT>(top + row)};
  DWORD done = 0;
  ::FillConsoleOutputCharacterW(current_, L' ', x1 - x0, at, &done);
  ::FillConsoleOutputAttribute(current_, attribute(), x1 - x0, at, &done);
}

void ConsoleScreen::text(std::wstring_view units, int cells) {
  SHORT left, top, width, height;
  if (units.empty() || !origin(left, top, width, height)) return;
  if (y_ < 0 || y_ >= height || x_ >= width) {
    x_ += cells;
    return;
  }
  // Cut at the row's end, never in a surrogate pair.
  size_t n = std::min<size_t>(units.size(), static_cast<size_t>(width - x_));
  if (n < units.size() && n > 0 && units[n - 1] >= 0xD800 && units[n - 1] <= 0xDBFF) --n;
  const COORD at{static_cast<SHORT>(left + x_), static_cast<SHORT>(top + y_)};
  DWORD done = 0;
  ::WriteConsoleOutputCharacterW(current_, units.data(), static_cast<DWORD>(n), at, &done);
  ::FillConsoleOutputAttribute(current_, attribute(), static_cast<DWORD>(n), at, &done);
  x_ += cells;
}

void ConsoleScreen::sgr(std::string_view params) {
  std::vector<int> p = numbers(params);
  for (size_t i = 0; i < p.size(); ++i) {
    const int v = p[i];
    if (v == 0) {
      fg_.reset();
      bg_.reset();
      bold_ = underline_ = reverse_ = false;
    } else if (v == 1) {
      bold_ = true;
    } else if (v == 22) {
      bold_ = false;
    } else if (v == 4) {
      underline_ = true;
    } else if (v == 24) {
      underline_ = false;
    } else if (v == 7) {
      reverse_ = true;
    } else if (v == 27) {
      reverse_ = false;
    } else if (v >= 30 && v <= 37) {
      fg_ = kAnsi[v - 30];
    } else if (v >= 90 && v <= 97) {
      fg_ = kAnsi[v - 90] | 8;
    } else if (v >= 40 && v <= 47) {
      bg_ = kAnsi[v - 40];
    } else if (v >= 100 && v <= 107) {
      bg_ = kAnsi[v - 100] | 8;
    } else if (v == 39) {
      fg_.reset();
    } else if (v == 49) {
      bg_.reset();
    } else if (v == 38 || v == 48) {
      std::optional<int> colour;
      if (i + 4 < p.size() && p[i + 1] == 2) {
        colour = nearest({std::clamp(p[i + 2], 0, 255), std::clamp(p[i + 3], 0, 255),
                          std::clamp(p[i + 4], 0, 255)});
        i += 4;
      } else if (i + 2 < p.size() && p[i + 1] == 5) {
        colour = nearest(xterm256(std::clamp(p[i + 2], 0, 255)));
        i += 2;
      } else {
        return;  // malformed: the rest of it means nothing
      }
      (v == 38 ? fg_ : bg_) = colour;
    }
  }
}

void ConsoleScreen::csi(std::string_view params, char final) {
  SHORT left, top, width, height;
  if (!origin(left, top, width, height)) return;
  const bool priv = !params.empty() && params.front() == '?';
  if (priv) {
    params.remove_prefix(1);
    if (final != 'h' && final != 'l') return;
    for (int mode : numbers(params)) {
      if (mode == 25) {
        CONSOLE_CURSOR_INFO cursor{};
        if (::GetConsoleCursorInfo(current_, &cursor)) {
          cursor.bVisible = final == 'h';
          ::SetConsoleCursorInfo(current_, &cursor);
        }
      } else if (mode == 1049 && alt_ != INVALID_HANDLE_VALUE) {
        HANDLE next = final == 'h' ? alt_ : shown_;
        if (next != current_ && ::SetConsoleActiveScreenBuffer(next)) {
          // The cursor's visibility goes with the screen it was set on.
          CONSOLE_CURSOR_INFO cursor{};
          if (::GetConsoleCursorInfo(current_, &cursor)) ::SetConsoleCursorInfo(next, &cursor);
          current_ = next;
          x_ = y_ = 0;
        }
      }
    }
    return;
  }
  std::vector<int> p = numbers(params);
  switch (final) {
    case 'H':
    case 'f': {
      const int row = p.empty() || p[0] == 0 ? 1 : p[0];
      const int col = p.size() < 2 || p[1] == 0 ? 1 : p[1];
      y_ = std::clamp(row - 1, 0, height - 1);
      x_ = std::clamp(col - 1, 0, width - 1);
      break;
    }
    case 'J':
      if (p[0] == 2 || p[0] == 3) {
        for (int r = 0; r < height; ++r) erase(0, width, r);
      } else if (p[0] == 0) {
        erase(x_, width, y_);
        for (int r = y_ + 1; r < height; ++r) erase(0, width, r);
      }
      break;
    case 'K':
      if (p[0] == 0) erase(x_, width, y_);
      if (p[0] == 1) erase(0, x_ + 1, y_);
      if (p[0] == 2) erase(0, width, y_);
      break;
    case 'm':
      sgr(params);
      break;
    default:
      break;
  }
}

void ConsoleScreen::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  std::string joined;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    joined.append(bytes);
    pending_.clear();
    bytes = joined;
  }
  std::wstring run;
  int run_cells = 0;
  auto flush = [&] {
    text(run, run_cells);
    run.clear();
    run_cells = 0;
  };
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1b) {
      flush();
      if (i + 1 >= bytes.size()) {
        pending_.assign(bytes.substr(i));
        break;
      }
      if (bytes[i + 1] != '[') {
        i += 2;  // a two-byte sequence: nothing the console needs
        continue;
      }
      size_t j = i + 2;
      while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x20 &&
             static_cast<unsigned char>(bytes[j]) <= 0x3F) {
        ++j;
      }
      if (j >= bytes.size()) {
        // Nobody writes a sequence this long; dropped rather than held without end.
        if (j - i < 64) pending_.assign(bytes.substr(i));
        break;
      }
      csi(bytes.substr(i + 2, j - i - 2), bytes[j]);
      i = j + 1;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      flush();
      if (c == '\r') x_ = 0;
      if (c == '\n') ++y_;
      ++i;
      continue;
    }
    const size_t len = utf8Length(c);
    if (len == 0) {
      run += L'\xFFFD';
      ++run_cells;
      ++i;
      continue;
    }
    if (i + len > bytes.size()) {
      flush();
      pending_.assign(bytes.substr(i));
      break;
    }
    char32_t cp = len == 1 ? c : (c & (0xFF >> (len + 1)));
    bool valid = true;
    for (size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(bytes[i + k]);
      if ((cont & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (cont & 0x3F);
    }
    if (!valid || (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      run += L'\xFFFD';
      ++run_cells;
      ++i;
      continue;
    }
    i += len;
    if (cp >= 0x1F1E6 && cp <= 0x1F1FF) {
      // A flag is two letter symbols, which such a console has no pictures for: shown as the
      // letters themselves ("GB"), in the two cells the UI gives a flag.
      run += static_cast<wchar_t>(L'A' + (cp - 0x1F1E6));
      ++run_cells;
    } else if (cp >= 0x10000) {
      // Two units, two cells, as the UI gives such a picture.
      run += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
      run += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      run_cells += 2;
    } else {
      run += static_cast<wchar_t>(cp);
      ++run_cells;
    }
  }
  flush();
  SHORT left, top, width, height;
  if (origin(left, top, width, height)) {
    ::SetConsoleCursorPosition(
        current_, {static_cast<SHORT>(left + std::clamp(x_, 0, width - 1)),
                   static_cast<SHORT>(top + std::clamp(y_, 0, height - 1))});
  }
}

}  // namespace kv::platform::win
