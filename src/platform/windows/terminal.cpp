// The console in virtual-terminal mode: output sequences are the console's to draw, input
// arrives through ReadConsoleInputW as characters (keys already as VT sequences) and window
// size events. A console that keeps sequences as text is drawn on through its own calls, and
// its keys without a character become the sequences the terminal UI reads.
#include "platform/terminal.h"

#include <atomic>
#include <cstring>
#include <exception>

#include "platform/windows/console_screen.h"
#include "platform/windows/win.h"

namespace kv::platform {

namespace {

struct Restore {
  std::atomic<bool> armed{false};
  std::atomic<bool> restoring{false};
  DWORD in_mode = 0, out_mode = 0;
  bool has_in = false, has_out = false;
  UINT out_cp = 0;
  std::string leave;
};
Restore g_restore;
std::atomic<bool> g_open{false};
std::atomic<HANDLE> g_stop_event{nullptr};
std::atomic<win::ConsoleScreen*> g_screen{nullptr};
std::terminate_handler g_prev_terminate = nullptr;

HANDLE stdIn() { return ::GetStdHandle(STD_INPUT_HANDLE); }
HANDLE stdOut() { return ::GetStdHandle(STD_OUTPUT_HANDLE); }

void writeOut(std::string_view s) {
  if (win::ConsoleScreen* screen = g_screen.load()) {
    screen->Write(s);
    return;
  }
  while (!s.empty()) {
    DWORD put = 0;
    if (!::WriteFile(stdOut(), s.data(), static_cast<DWORD>(s.size()), &put, nullptr) || put == 0) {
      return;
    }
    s.remove_prefix(put);
  }
}

void restoreNow() {
  if (!g_restore.armed.load()) return;
  if (g_restore.restoring.exchange(true)) return;
  if (win::ConsoleScreen* screen = g_screen.load()) {
    screen->Leave();
  } else {
    writeOut(g_restore.leave);
  }
  if (g_restore.has_in) ::SetConsoleMode(stdIn(), g_restore.in_mode);
  if (g_restore.has_out) ::SetConsoleMode(stdOut(), g_restore.out_mode);
  if (g_restore.out_cp != 0) ::SetConsoleOutputCP(g_restore.out_cp);
  g_restore.armed.store(false);
}

void onTerminate() {
  restoreNow();
  if (g_prev_terminate != nullptr) g_prev_terminate();
  std::abort();
}

LPTOP_LEVEL_EXCEPTION_FILTER g_prev_filter = nullptr;

// Only an exception nothing handles is a crash: every C++ throw, OutputDebugString and Ctrl+C
// passes through the system's exception dispatch too, and must leave the screen as it is.
LONG WINAPI onCrash(EXCEPTION_POINTERS* info) {
  restoreNow();
  return g_prev_filter != nullptr ? g_prev_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

BOOL WINAPI onTerminalControl(DWORD event) {
  if (HANDLE e = g_stop_event.load(); e != nullptr) ::SetEvent(e);
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

// What a terminal sends for a key the console gives without a character: a console without
// virtual-terminal input hands over arrows, Home, End, the page and function keys so.
std::wstring_view keySequence(const KEY_EVENT_RECORD& key) {
  if (key.uChar.UnicodeChar == L'\t') {
    return (key.dwControlKeyState & SHIFT_PRESSED) != 0 ? L"\x1b[Z" : L"\t";
  }
  if (key.uChar.UnicodeChar != 0) return {};
  switch (key.wVirtualKeyCode) {
    case VK_UP: return L"\x1b[A";
    case VK_DOWN: return L"\x1b[B";
    case VK_RIGHT: return L"\x1b[C";
    case VK_LEFT: return L"\x1b[D";
    case VK_HOME: return L"\x1b[H";
    case VK_END: return L"\x1b[F";
    case VK_INSERT: return L"\x1b[2~";
    case VK_DELETE: return L"\x1b[3~";
    case VK_PRIOR: return L"\x1b[5~";
    case VK_NEXT: return L"\x1b[6~";
    case VK_F1: return L"\x1bOP";
    case VK_F2: return L"\x1bOQ";
    case VK_F3: return L"\x1bOR";
    case VK_F4: return L"\x1bOS";
    case VK_F5: return L"\x1b[15~";
    case VK_F6: return L"\x1b[17~";
    case VK_F7: return L"\x1b[18~";
    case VK_F8: return L"\x1b[19~";
    case VK_F9: return L"\x1b[20~";
    case VK_F10: return L"\x1b[21~";
    case VK_F11: return L"\x1b[23~";
    case VK_F12: return L"\x1b[24~";
    default: return {};
  }
}

DWORD waitTimeout(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return INFINITE;
  auto ms = timeout->count();
  if (ms < 0) return 0;
  if (ms > 1'000'000'000) return 1'000'000'000;
  return static_cast<DWORD>(ms);
}

}  // namespace

struct RawTerminal::Impl {
  NativeHandle wake, stop;
  bool console_in = false;
  bool hooks = false;
  wchar_t high_surrogate = 0;
  std::unique_ptr<win::ConsoleScreen> screen;
};

RawTerminal::RawTerminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<RawTerminal>> RawTerminal::Open(std::string_view enter,
                                                       std::string_view leave) {
  DWORD in_mode = 0, out_mode = 0;
  const bool in_console = ::GetConsoleMode(stdIn(), &in_mode) != 0;
  const bool out_console = ::GetConsoleMode(stdOut(), &out_mode) != 0;
  // Terminal sequences are only for a console; a file or pipe gets the frames alone.
  if (!out_console) enter = leave = {};
  auto impl = std::make_unique<Impl>();
  impl->wake = win::Own(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  impl->stop = win::Own(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!impl->wake.Valid() || !impl->stop.Valid()) return Fail(win::LastError("terminal: event"));
  impl->console_in = in_console;
  bool expected = false;
  if (!g_open.compare_exchange_strong(expected, true)) return Fail("terminal: already open");
  std::unique_ptr<RawTerminal> term(new RawTerminal(std::move(impl)));
  Impl& in = *term->impl_;
  g_restore.in_mode = in_mode;
  g_restore.out_mode = out_mode;
  g_restore.has_in = in_console;
  g_restore.has_out = out_console;
  g_restore.out_cp = out_console ? ::GetConsoleOutputCP() : 0;
  g_restore.leave = std::string(leave);
  g_restore.restoring.store(false);
  g_prev_terminate = std::set_terminate(onTerminate);
  g_prev_filter = ::SetUnhandledExceptionFilter(onCrash);
  g_stop_event.store(win::HandleOf(in.stop));
  ::SetConsoleCtrlHandler(onTerminalControl, TRUE);
  in.hooks = true;
  if (out_console) {
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleMode(stdOut(), out_mode | ENABLE_PROCESSED_OUTPUT |
                                   ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN);
    if (!win::ConsoleRunsSequences(stdOut())) {
      in.screen = std::make_unique<win::ConsoleScreen>(stdOut());
      g_screen.store(in.screen.get());
    }
  }
  if (in_console) {
    DWORD raw = (in_mode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT |
                             ENABLE_QUICK_EDIT_MODE)) |
                ENABLE_WINDOW_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT | ENABLE_EXTENDED_FLAGS;
    if (!::SetConsoleMode(stdIn(), raw)) return Fail(win::LastError("terminal: raw mode"));
  }
  g_restore.armed.store(true);
  writeOut(enter);
  return term;
}

RawTerminal::~RawTerminal() {
  restoreNow();
  if (impl_->hooks) {
    if (std::get_terminate() == onTerminate) std::set_terminate(g_prev_terminate);
    // A filter set after ours stays; ours does nothing once disarmed.
    if (auto later = ::SetUnhandledExceptionFilter(g_prev_filter); later != onCrash) {
      ::SetUnhandledExceptionFilter(later);
    }
    ::SetConsoleCtrlHandler(onTerminalControl, FALSE);
  }
  g_stop_event.store(nullptr);
  g_screen.store(nullptr);
  impl_->screen.reset();
  g_open.store(false);
}

Result<TerminalSize> RawTerminal::Size() const {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  HANDLE out = impl_->screen ? impl_->screen->Current() : stdOut();
  if (!::GetConsoleScreenBufferInfo(out, &info)) {
    return Fail(win::LastError("terminal: window size"));
  }
  return TerminalSize{.cols = info.srWindow.Right - info.srWindow.Left + 1,
                      .rows = info.srWindow.Bottom - info.srWindow.Top + 1};
}

Status RawTerminal::Write(std::string_view bytes) {
  if (impl_->screen) {
    impl_->screen->Write(bytes);
    return Ok();
  }
  while (!bytes.empty()) {
    DWORD put = 0;
    if (!::WriteFile(stdOut(), bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr)) {
      return Fail(win::LastError("terminal: write"));
    }
    bytes.remove_prefix(put);
  }
  return Ok();
}

Result<TerminalEvents> RawTerminal::Wait(std::optional<std::chrono::milliseconds> timeout) {
  TerminalEvents ev;
  HANDLE handles[3] = {win::HandleOf(impl_->stop), win::HandleOf(impl_->wake), stdIn()};
  DWORD r = ::WaitForMultipleObjects(3, handles, FALSE, waitTimeout(timeout));
  if (r == WAIT_FAILED) return Fail(win::LastError("terminal: wait"));
  if (r == WAIT_OBJECT_0) ev.stop = true;
  if (r != WAIT_OBJECT_0 + 2) return ev;
  if (!impl_->console_in) {
    char buf[4096];
    DWORD got = 0;
    if (::ReadFile(stdIn(), buf, sizeof buf, &got, nullptr) && got > 0) {
      ev.input.assign(buf, got);
    } else {
      ev.ended = true;
    }
    return ev;
  }
  INPUT_RECORD records[128];
  DWORD n = 0;
  if (!::ReadConsoleInputW(stdIn(), records, 128, &n)) {
    ev.ended = true;
    return ev;
  }
  std::wstring text;
  for (DWORD i = 0; i < n; ++i) {
    const INPUT_RECORD& rec = records[i];
    if (rec.EventType == WINDOW_BUFFER_SIZE_EVENT) {
      ev.resized = true;
    } else if (rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown) {
      const WORD times = std::max<WORD>(rec.Event.KeyEvent.wRepeatCount, 1);
      if (std::wstring_view seq = keySequence(rec.Event.KeyEvent); !seq.empty()) {
        for (WORD k = 0; k < times; ++k) text += seq;
        continue;
      }
      wchar_t c = rec.Event.KeyEvent.uChar.UnicodeChar;
      if (c == 0) continue;
      for (WORD k = 0; k < times; ++k) text += c;
    }
  }
  // A character outside the first plane comes as two events; one read may split them.
  if (impl_->high_surrogate != 0) {
    text.insert(text.begin(), impl_->high_surrogate);
    impl_->high_surrogate = 0;
  }
  if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
    impl_->high_surrogate = text.back();
    text.pop_back();
  }
  ev.input = win::Narrow(text);
  return ev;
}

void RawTerminal::Wake() { ::SetEvent(win::HandleOf(impl_->wake)); }

void RestoreTerminalNow() { restoreNow(); }

}  // namespace kv::platform
