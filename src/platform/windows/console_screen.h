// Drawing on a console that keeps escape sequences as text (the console before Windows 10, the
// "legacy console" of later ones, Wine's): the few sequences the terminal UI writes are carried
// out through the console's own calls instead.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows/win.h"

namespace kv::platform::win {

// Whether `buffer`, in virtual-terminal mode, carries out sequences rather than storing them:
// checked on a screen buffer of its own that nobody sees, where a colour reset that moves the
// cursor was taken as text.
bool ConsoleRunsSequences(HANDLE buffer);

// The screen of a console without virtual-terminal processing. Understood: cursor position
// (CSI row;col H), erase in display and line (CSI 2J, CSI n K), colours and bold, underline and
// reverse (SGR, 24-bit and 256 colours as the nearest of the console's 16), cursor shown or
// hidden (?25) and the alternate screen (?1049: a screen buffer of its own, shown while in
// it); every other sequence is dropped. Text never wraps to the next row: the terminal UI
// places each line itself, and a row the console measures wider than the UI did stays a row.
// A flag shows as its two letters.
class ConsoleScreen {
 public:
  // `shown` is the user's screen buffer; its colours are the defaults.
  explicit ConsoleScreen(HANDLE shown);
  ~ConsoleScreen();
  ConsoleScreen(const ConsoleScreen&) = delete;
  ConsoleScreen& operator=(const ConsoleScreen&) = delete;

  void Write(std::string_view bytes);
  // The user's screen back, its cursor shown. No allocation: for crash paths too.
  void Leave();
  // The buffer drawn on now (the alternate one while in it).
  HANDLE Current() const { return current_.load(); }

 private:
  void text(std::wstring_view units, int cells);
  void csi(std::string_view params, char final);
  void sgr(std::string_view params);
  void erase(int x0, int x1, int row);
  WORD attribute() const;
  bool origin(SHORT& left, SHORT& top, SHORT& width, SHORT& height) const;

  std::mutex mu_;
  HANDLE shown_;
  HANDLE alt_ = INVALID_HANDLE_VALUE;
  std::atomic<HANDLE> current_;
  WORD defaults_ = 0x07;
  std::string pending_;  // an escape sequence or UTF-8 character cut off by the end of a write
  int x_ = 0, y_ = 0;    // the cursor, in the window
  std::optional<int> fg_, bg_;
  bool bold_ = false, underline_ = false, reverse_ = false;
};

}  // namespace kv::platform::win
