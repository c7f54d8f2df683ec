#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>

namespace kv::platform {

namespace {

// Signal handlers cannot reach an object, so what they need lives here, filled before
// `armed` is set and never changed while it is.
struct CrashRestore {
  std::atomic<bool> armed{false};
  std::atomic<bool> restoring{false};
  termios saved{};
  bool has_mode = false;  // standard input is a terminal and `saved` is its mode
  std::array<char, 512> leave{};
  size_t leave_len = 0;
};
CrashRestore g_restore;
std::atomic<bool> g_open{false};

std::atomic<int> g_notice_fd{-1};  // write end of the notice pipe while a terminal is open

constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::array kStopSignals = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

struct sigaction g_prev_fatal[kFatalSignals.size()];
std::terminate_handler g_prev_terminate = nullptr;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void restoreNow() {
  if (!g_restore.armed.load()) return;
  if (g_restore.restoring.exchange(true)) return;
  int saved_errno = errno;
  writeAll(STDOUT_FILENO, g_restore.leave.data(), g_restore.leave_len);
  if (g_restore.has_mode) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_restore.saved);
  g_restore.armed.store(false);
  errno = saved_errno;
}

void onNotice(int sig) {
  int saved_errno = errno;
  int fd = g_notice_fd.load();
  char b = sig == SIGWINCH ? 'W' : 'S';
  if (fd >= 0) {
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
  }
  errno = saved_errno;
}

void onFatal(int sig, siginfo_t* info, void*) {
  restoreNow();
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_prev_fatal[i], nullptr);
  }
  // A fault repeats on return and reaches the previous handler; a sent signal is sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

void onTerminate() {
  restoreNow();
  if (g_prev_terminate != nullptr) g_prev_terminate();
  std::abort();
}

int pollTimeout(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return -1;
  auto ms = timeout->count();
  if (ms < 0) return 0;
  if (ms > 1'000'000'000) return 1'000'000'000;
  return static_cast<int>(ms);
}

void terminalCloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct RawTerminal::Impl {
  int notice[2] = {-1, -1};  // signal handlers → Wait
  int wake[2] = {-1, -1};    // Wake → Wait
  struct sigaction prev_winch {};
  struct sigaction prev_stop[kStopSignals.size()]{};
  bool hooks = false;

  ~Impl() {
    for (int* p : {notice, wake}) {
      terminalCloseFd(p[0]);
      terminalCloseFd(p[1]);
    }
  }
};

RawTerminal::RawTerminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<RawTerminal>> RawTerminal::Open(std::string_view enter,
                                                       std::string_view leave) {
  if (leave.size() > g_restore.leave.size()) return Fail("terminal: leave sequence too long");
  termios saved{};
  const bool in_tty = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  // Terminal sequences are only for a terminal; a file or pipe gets the frames alone.
  const bool out_tty = ::isatty(STDOUT_FILENO) == 1;
  if (!out_tty) enter = leave = {};
  auto impl = std::make_unique<Impl>();
  if (::pipe2(impl->notice, O_CLOEXEC | O_NONBLOCK) != 0 ||
      ::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(Error::FromErrno("terminal: pipe", errno));
  }
  bool expected = false;
  if (!g_open.compare_exchange_strong(expected, true)) return Fail("terminal: already open");
  // From here the destructor undoes whatever was done.
  std::unique_ptr<RawTerminal> term(new RawTerminal(std::move(impl)));
  Impl& in = *term->impl_;

  g_restore.saved = saved;
  g_restore.has_mode = in_tty;
  if (!leave.empty()) std::memcpy(g_restore.leave.data(), leave.data(), leave.size());
  g_restore.leave_len = leave.size();
  g_restore.restoring.store(false);

  // The crash paths first, so that no moment in raw mode is left without them.
  struct sigaction fatal {};
  fatal.sa_sigaction = onFatal;
  fatal.sa_flags = SA_SIGINFO;
  sigemptyset(&fatal.sa_mask);
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    ::sigaction(kFatalSignals[i], &fatal, &g_prev_fatal[i]);
  }
  g_prev_terminate = std::set_terminate(onTerminate);

  g_notice_fd.store(in.notice[1]);
  struct sigaction notice {};
  notice.sa_handler = onNotice;
  notice.sa_flags = SA_RESTART;
  sigemptyset(&notice.sa_mask);
  ::sigaction(SIGWINCH, &notice, &in.prev_winch);
  for (size_t i = 0; i < kStopSignals.size(); ++i) {
    ::sigaction(kStopSignals[i], &notice, &in.prev_stop[i]);
  }
  in.hooks = true;

  if (in_tty) {
    termios raw = saved;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
      return Fail(Error::FromErrno("terminal: raw mode", errno));
    }
  }
  g_restore.armed.store(true);
  writeAll(STDOUT_FILENO, enter.data(), enter.size());
  return term;
}

RawTerminal::~RawTerminal() {
  restoreNow();
  if (impl_->hooks) {
    if (std::get_terminate() == onTerminate) std::set_terminate(g_prev_terminate);
    for (size_t i = 0; i < kFatalSignals.size(); ++i) {
      ::sigaction(kFatalSignals[i], &g_prev_fatal[i], nullptr);
    }
    ::sigaction(SIGWINCH, &impl_->prev_winch, nullptr);
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
      ::sigaction(kStopSignals[i], &impl_->prev_stop[i], nullptr);
    }
  }
  g_notice_fd.store(-1);
  g_open.store(false);
}

Result<TerminalSize> RawTerminal::Size() const {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 && ::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0) {
    return Fail(Error::FromErrno("terminal: window size", errno));
  }
  return TerminalSize{.cols = ws.ws_col, .rows = ws.ws_row};
}

Status RawTerminal::Write(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail(Error::FromErrno("terminal: write", errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

Result<TerminalEvents> RawTerminal::Wait(std::optional<std::chrono::milliseconds> timeout) {
  TerminalEvents ev;
  pollfd fds[3] = {
      {STDIN_FILENO, POLLIN, 0}, {impl_->notice[0], POLLIN, 0}, {impl_->wake[0], POLLIN, 0}};
  int n = ::poll(fds, 3, pollTimeout(timeout));
  if (n < 0) {
    if (errno == EINTR) return ev;
    return Fail(Error::FromErrno("terminal: poll", errno));
  }
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    char buf[4096];
    ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
    if (r > 0) {
      ev.input.assign(buf, static_cast<size_t>(r));
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      ev.ended = true;
    }
  }
  char b[64];
  ssize_t r;
  while ((r = ::read(impl_->notice[0], b, sizeof b)) > 0) {
    for (ssize_t i = 0; i < r; ++i) {
      if (b[i] == 'W') ev.resized = true;
      if (b[i] == 'S') ev.stop = true;
    }
  }
  while (::read(impl_->wake[0], b, sizeof b) > 0) {
  }
  return ev;
}

void RawTerminal::Wake() {
  char b = 1;
  ssize_t n = ::write(impl_->wake[1], &b, 1);  // a full pipe already holds a wake-up
  (void)n;
}

void RestoreTerminalNow() { restoreNow(); }

}  // namespace kv::platform
