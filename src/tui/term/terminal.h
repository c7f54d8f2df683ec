// The terminal as the event loop uses it. `Terminal` is the real one: raw mode, the alternate
// screen, mouse cell-motion reports in SGR form, bracketed paste and a hidden cursor, all undone
// on every way out (a crash included, through the platform layer's restore hook).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "platform/terminal.h"

namespace kv::tui {

// What the event loop needs of a terminal. Wait is called from the loop's thread only; Wake
// from any thread.
class Console {
 public:
  virtual ~Console() = default;
  virtual Result<platform::TerminalSize> Size() = 0;
  virtual Status Write(std::string_view bytes) = 0;
  // Input, notices, or nothing after `timeout` or a Wake.
  virtual Result<platform::TerminalEvents> Wait(
      std::optional<std::chrono::milliseconds> timeout) = 0;
  virtual void Wake() = 0;
};

class Terminal : public Console {
 public:
  // What is written on entering and on leaving. "CSI 8 l" asks a terminal that reorders
  // right-to-left text itself to leave lines as sent, since the renderer sends them in the
  // order they are seen; "CSI 8 h" gives it back its own reordering. Others ignore both.
  static constexpr std::string_view kEnter =
      "\x1b[?1049h\x1b[8l\x1b[?25l\x1b[?1002h\x1b[?1006h\x1b[?2004h\x1b[0m\x1b[2J\x1b[H";
  static constexpr std::string_view kLeave =
      "\x1b[0m\x1b[?2004l\x1b[?1006l\x1b[?1002l\x1b[?25h\x1b[8h\x1b[?1049l";

  static Result<std::unique_ptr<Terminal>> Open();

  Result<platform::TerminalSize> Size() override { return raw_->Size(); }
  Status Write(std::string_view bytes) override { return raw_->Write(bytes); }
  Result<platform::TerminalEvents> Wait(std::optional<std::chrono::milliseconds> timeout) override {
    return raw_->Wait(timeout);
  }
  void Wake() override { raw_->Wake(); }

 private:
  explicit Terminal(std::unique_ptr<platform::RawTerminal> raw) : raw_(std::move(raw)) {}
  std::unique_ptr<platform::RawTerminal> raw_;
};

}  // namespace kv::tui
