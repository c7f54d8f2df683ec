#include "tui/root.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kv::tui {

namespace {

void writeOut(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Raw mode, alternate screen and mouse cell-motion reporting, undone on every exit path.
class TerminalSession {
 public:
  TerminalSession() {
    raw_ = ::tcgetattr(STDIN_FILENO, &saved_) == 0;
    if (raw_) {
      termios t = saved_;
      ::cfmakeraw(&t);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    writeOut("\x1b[?1049h\x1b[?25l\x1b[?1002h\x1b[?1006h\x1b[2J\x1b[H");
  }
  ~TerminalSession() {
    writeOut("\x1b[?1006l\x1b[?1002l\x1b[?25h\x1b[?1049l");
    if (raw_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }

 private:
  termios saved_{};
  bool raw_ = false;
};

}  // namespace

Status RunRoot() {
  TerminalSession term;
  writeOut("Kestrova — press q to quit");
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read terminal input", errno));
    if (n == 0 || c == 'q' || c == 3) return Ok();  // end of input, q or ctrl+c
  }
}

std::string ExitMessage() { return ""; }

}  // namespace kv::tui
