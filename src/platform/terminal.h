// The program's own terminal: raw mode on standard input and output, the window size, notices
// of size changes and termination requests, and the way back to the user's terminal settings on
// every way out, a crash included.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::platform {

struct TerminalSize {
  int cols = 0;
  int rows = 0;
};

// What one wait brought; several may come together.
struct TerminalEvents {
  std::string input;     // bytes read from the terminal
  bool resized = false;  // the window changed size
  bool ended = false;    // the input ended: the terminal went away
  bool stop = false;     // a termination, hang-up or interrupt signal asks the program to end
};

// Raw mode for the life of the object; only one may exist at a time. `enter` is written once raw
// mode is on; `leave` is written before the saved mode is restored, on destruction and also when
// the program dies of a fatal signal or std::terminate while the object exists (the handler that
// was there before then runs as usual). While it exists, termination, hang-up and interrupt
// signals no longer end the program but show up as `stop`.
// When standard input is not a terminal its mode is left alone and input is read as it comes,
// so a pipe or script can drive the program and its end ends it; `enter` and `leave` are only
// written when standard output is a terminal.
// Wait is called from one thread; Write, Wake and Size from any.
class RawTerminal {
 public:
  // Errors: another one is open, or the terminal's mode cannot be changed.
  static Result<std::unique_ptr<RawTerminal>> Open(std::string_view enter, std::string_view leave);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  Result<TerminalSize> Size() const;
  // Writes all of `bytes`.
  Status Write(std::string_view bytes);
  // Waits for input, a notice or Wake; with a time-out, at most that long (then nothing is set).
  Result<TerminalEvents> Wait(std::optional<std::chrono::milliseconds> timeout);
  // Ends the current or next Wait early.
  void Wake();

  struct Impl;

 private:
  explicit RawTerminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The cells this system's terminals give the character, from the C library's own table (what
// terminals and multiplexers such as tmux measure with); none where the system has no such
// table or the character is not printable in it.
std::optional<int> CharCells(char32_t cp);

// Writes the open terminal's `leave` text and restores its saved mode at once; does nothing when
// none is open or it was restored already. Async-signal-safe: for crash paths.
void RestoreTerminalNow();

}  // namespace kv::platform
