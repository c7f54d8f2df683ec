// The terminal's Windows side. Input: console input records, as the console hands them to
// ReadConsoleInputW, become the bytes and notices the terminal UI reads; the records are written
// into the test's console input buffer, as recorded key, mouse and window events. Output: what
// the terminal UI writes lands in the console's cells as a terminal would show it, read back
// from the screen buffer the console shows.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/terminal.h"
#include "platform/windows/console_screen.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

INPUT_RECORD key(wchar_t c, bool down = true, WORD repeat = 1, WORD vk = 0, DWORD state = 0) {
  INPUT_RECORD r{};
  r.Event.KeyEvent.dwControlKeyState = state;
  r.EventType = KEY_EVENT;
  r.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
  r.Event.KeyEvent.wRepeatCount = repeat;
  r.Event.KeyEvent.wVirtualKeyCode = vk;
  r.Event.KeyEvent.uChar.UnicodeChar = c;
  return r;
}

INPUT_RECORD resize(SHORT cols, SHORT rows) {
  INPUT_RECORD r{};
  r.EventType = WINDOW_BUFFER_SIZE_EVENT;
  r.Event.WindowBufferSizeEvent.dwSize = {cols, rows};
  return r;
}

INPUT_RECORD mouse() {
  INPUT_RECORD r{};
  r.EventType = MOUSE_EVENT;
  r.Event.MouseEvent.dwButtonState = FROM_LEFT_1ST_BUTTON_PRESSED;
  return r;
}

// Standard input is the console's input buffer for the test's life.
class ConsoleInput : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_in_ = ::GetStdHandle(STD_INPUT_HANDLE);
    // A program started from a terminal has its console already; one without gets its own
    // where the system can show one.
    (void)::AllocConsole();
    in_ = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
    if (in_ == INVALID_HANDLE_VALUE) {
      GTEST_SKIP() << "no console: Wine without a display gives one only to a program started "
                      "in a terminal (test-wine.sh runs these tests in one) ("
                   << ::GetLastError() << ")";
    }
    ::FlushConsoleInputBuffer(in_);
    ::SetStdHandle(STD_INPUT_HANDLE, in_);
    auto t = RawTerminal::Open("", "");
    ASSERT_TRUE(t) << t.error().What();
    term_ = std::move(*t);
  }
  void TearDown() override {
    term_.reset();
    ::SetStdHandle(STD_INPUT_HANDLE, saved_in_);
    if (in_ != INVALID_HANDLE_VALUE) ::CloseHandle(in_);
  }

  void put(const std::vector<INPUT_RECORD>& records) {
    DWORD written = 0;
    ASSERT_TRUE(::WriteConsoleInputW(in_, records.data(), static_cast<DWORD>(records.size()),
                                     &written));
    ASSERT_EQ(written, records.size());
  }

  // Everything the waits bring until the console's buffer is read empty.
  TerminalEvents read() {
    TerminalEvents all;
    for (;;) {
      DWORD pending = 0;
      ::GetNumberOfConsoleInputEvents(in_, &pending);
      if (pending == 0) break;
      auto ev = term_->Wait(2s);
      EXPECT_TRUE(ev) << ev.error().What();
      if (!ev) break;
      all.input += ev->input;
      all.resized = all.resized || ev->resized;
      all.ended = all.ended || ev->ended;
    }
    return all;
  }

  HANDLE saved_in_ = nullptr;
  HANDLE in_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<RawTerminal> term_;
};

TEST_F(ConsoleInput, KeyRecordsBecomeTheirCharactersInUTF8) {
  struct Case {
    const char* what;
    std::vector<INPUT_RECORD> records;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a key press, its release ignored", {key(L'a'), key(L'a', false)}, "a"},
      {"a held key's repeat count", {key(L'x', true, 3)}, "xxx"},
      {"a key with no character (Shift)", {key(0, true, 1, VK_SHIFT), key(L'B')}, "B"},
      {"an arrow key as the console's sequence", {key(L'\x1b'), key(L'['), key(L'A')}, "\x1b[A"},
      // A console without virtual-terminal input gives these keys as key codes alone.
      {"arrow keys as key codes", {key(0, true, 1, VK_UP), key(0, true, 2, VK_LEFT)},
       "\x1b[A\x1b[D\x1b[D"},
      {"page, delete and function keys as key codes",
       {key(0, true, 1, VK_NEXT), key(0, true, 1, VK_DELETE), key(0, true, 1, VK_F1),
        key(0, true, 1, VK_F12)},
       "\x1b[6~\x1b[3~\x1bOP\x1b[24~"},
      {"Shift+Tab as a tab with Shift held", {key(L'\t', true, 1, VK_TAB, SHIFT_PRESSED), key(L'\t')},
       "\x1b[Z\t"},
      {"Ctrl+C as its control character", {key(L'\x03', true, 1, 'C')}, "\x03"},
      {"a character beyond ASCII", {key(L'\u00e9'), key(L'\u20ac')}, "\xc3\xa9\xe2\x82\xac"},
      {"a pair of surrogates", {key(0xD83D), key(0xDE00)}, "\xf0\x9f\x98\x80"},
      {"a mouse record brings nothing", {mouse(), key(L'm')}, "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.records);
    auto got = read();
    EXPECT_EQ(got.input, c.want);
    EXPECT_FALSE(got.resized);
    EXPECT_FALSE(got.ended);
  }
}

TEST_F(ConsoleInput, ASurrogatePairSplitAcrossReadsIsKeptWhole) {
  put({key(L'a'), key(0xD83D)});
  auto first = read();
  EXPECT_EQ(first.input, "a");
  put({key(0xDE00), key(L'b')});
  EXPECT_EQ(read().input, "\xf0\x9f\x98\x80" "b");
}

TEST_F(ConsoleInput, AWindowSizeRecordIsAResize) {
  put({resize(100, 30)});
  auto got = read();
  EXPECT_TRUE(got.resized);
  EXPECT_EQ(got.input, "");
  put({key(L'q'), resize(80, 25), key(L'w')});
  got = read();
  EXPECT_TRUE(got.resized);
  EXPECT_EQ(got.input, "qw");
}

// The console the test runs in, as the user's screen; what it shows is read back from the
// buffer it shows, whichever that is.
class ConsoleOutput : public ::testing::Test {
 protected:
  static constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?25l\x1b[0m\x1b[2J\x1b[H";
  static constexpr std::string_view kLeave = "\x1b[0m\x1b[?25h\x1b[?1049l";

  void SetUp() override {
    saved_out_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
    (void)::AllocConsole();
    out_ = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (out_ == INVALID_HANDLE_VALUE) {
      GTEST_SKIP() << "no console: Wine without a display gives one only to a program started "
                      "in a terminal (test-wine.sh runs these tests in one) ("
                   << ::GetLastError() << ")";
    }
    ::SetStdHandle(STD_OUTPUT_HANDLE, out_);
    // The user's screen has text of its own, which the program's screen must not touch.
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(::GetConsoleScreenBufferInfo(out_, &info));
    DWORD done = 0;
    ::FillConsoleOutputCharacterW(out_, L' ', info.dwSize.X, {0, info.srWindow.Top}, &done);
    ::WriteConsoleOutputCharacterW(out_, L"before", 6, {0, info.srWindow.Top}, &done);
    open();
  }
  void TearDown() override {
    term_.reset();
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved_out_);
    if (out_ != INVALID_HANDLE_VALUE) ::CloseHandle(out_);
  }

  void open() {
    auto t = RawTerminal::Open(kEnter, kLeave);
    ASSERT_TRUE(t) << t.error().What();
    term_ = std::move(*t);
  }
  void write(std::string_view bytes) { ASSERT_TRUE(term_->Write(bytes)); }

  // The buffer shown now, its window and the cells of one of its rows.
  struct Shown {
    HANDLE h = INVALID_HANDLE_VALUE;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    Shown() {
      h = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      ::GetConsoleScreenBufferInfo(h, &info);
    }
    ~Shown() { ::CloseHandle(h); }
    int width() const { return info.srWindow.Right - info.srWindow.Left + 1; }
    int height() const { return info.srWindow.Bottom - info.srWindow.Top + 1; }
    COORD at(int x, int y) const {
      return {static_cast<SHORT>(info.srWindow.Left + x), static_cast<SHORT>(info.srWindow.Top + y)};
    }
    // The row's text, trailing blanks cut.
    std::wstring row(int y) const {
      std::wstring cells(width(), L' ');
      DWORD got = 0;
      ::ReadConsoleOutputCharacterW(h, cells.data(), width(), at(0, y), &got);
      cells.resize(got);
      while (!cells.empty() && cells.back() == L' ') cells.pop_back();
      return cells;
    }
    WORD attr(int x, int y) const {
      WORD a = 0;
      DWORD got = 0;
      ::ReadConsoleOutputAttribute(h, &a, 1, at(x, y), &got);
      return a;
    }
  };

  HANDLE saved_out_ = nullptr;
  HANDLE out_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<RawTerminal> term_;
};

TEST_F(ConsoleOutput, AFrameLandsInItsCellsWithItsColoursAndNoSequenceShows) {
  write("\x1b[2;3H\x1b[1;38;2;255;0;0mred\x1b[0m plain"
        "\x1b[3;1H\x1b[38;2;59;130;246;48;2;255;255;255mon white\x1b[0m");
  Shown s;
  EXPECT_EQ(s.row(0), L"");
  EXPECT_EQ(s.row(1), L"  red plain");
  EXPECT_EQ(s.row(2), L"on white");
  for (int y = 0; y < s.height(); ++y) {
    EXPECT_EQ(s.row(y).find(L'\x1b'), std::wstring::npos) << "row " << y;
  }
  const WORD plain = s.attr(8, 1);
  const WORD red = s.attr(2, 1);
  EXPECT_EQ(red & (FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE), FOREGROUND_RED);
  EXPECT_NE(red & 0xFF, plain & 0xFF);
  const WORD on_white = s.attr(0, 2);
  EXPECT_EQ(on_white & 0xF0, BACKGROUND_RED | BACKGROUND_GREEN | BACKGROUND_BLUE |
                                 BACKGROUND_INTENSITY);
  EXPECT_NE(on_white & FOREGROUND_BLUE, 0);
  EXPECT_EQ(s.attr(0, 0) & 0xFF, plain & 0xFF) << "cleared cells have the default colours";
}

TEST_F(ConsoleOutput, RowsAsWideAsTheWindowStayRowsEvenTheLast) {
  Shown before;
  const int w = before.width(), h = before.height();
  ASSERT_GE(h, 4);
  write("\x1b[1;1Htop");
  write("\x1b[" + std::to_string(h - 1) + ";1H" + std::string(w + 3, 'y'));
  write("\x1b[" + std::to_string(h) + ";1H" + std::string(w, 'x'));
  write("\x1b[" + std::to_string(h) + ";1H" + std::string(w + 5, 'x'));
  Shown s;
  EXPECT_EQ(s.row(0), L"top") << "nothing scrolled";
  EXPECT_EQ(s.row(1), L"") << "nothing wrapped into the next row";
  EXPECT_EQ(s.row(h - 3), L"");
  EXPECT_EQ(s.row(h - 2), std::wstring(w, L'y'));
  EXPECT_EQ(s.row(h - 1), std::wstring(w, L'x'));
}

TEST_F(ConsoleOutput, ErasedLinesAndWritesSplitAnywhere) {
  write("\x1b[3;1Hlonger old text\x1b[4;1Hsecond");
  write("\x1b[3;1H\x1b[2Knew");
  write("\x1b[4;4H\x1b[K");
  // A sequence and a character cut across writes, as a long frame may be.
  write("\x1b[5;");
  write("5Hx\xc3");
  write("\xa9\xe2\x82");
  write("\xac|");
  Shown s;
  EXPECT_EQ(s.row(2), L"new");
  EXPECT_EQ(s.row(3), L"sec");
  EXPECT_EQ(s.row(4), L"    x\u00e9\u20ac|");
}

TEST_F(ConsoleOutput, AFlagShowsAsItsLettersInTheTwoCellsTheScreensGiveIt) {
  if (win::ConsoleRunsSequences(out_)) GTEST_SKIP() << "the console draws pictures itself";
  // The screens measure a flag as two cells and a picture beyond the first plane as two: what
  // follows them lands where they measured it.
  write("\x1b[2;1H\xf0\x9f\x87\xac\xf0\x9f\x87\xa7|\x1b[3;1H\xf0\x9f\x8e\xae|");
  Shown s;
  EXPECT_EQ(s.row(1), L"GB|");
  EXPECT_EQ(s.row(2).find(L'|'), 2u);
}

// A C++ throw and OutputDebugString pass through the system's exception dispatch as a crash
// does; caught where they are, they leave the program's screen and raw input as they were.
TEST_F(ConsoleOutput, AnExceptionCaughtWhereItIsThrownLeavesTheScreenAndInputAsTheyAre) {
  write("\x1b[1;1Hprogram's frame");
  HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  DWORD raw = 0;
  ASSERT_TRUE(::GetConsoleMode(in, &raw));
  try {
    throw std::runtime_error("caught at once");
  } catch (const std::exception&) {
  }
  ::OutputDebugStringA("a note for a debugger");
  EXPECT_EQ(Shown().row(0), L"program's frame");
  DWORD now = 0;
  ASSERT_TRUE(::GetConsoleMode(in, &now));
  EXPECT_EQ(now, raw);
  EXPECT_EQ(now & (ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT), 0u);
  ::CloseHandle(in);
}

TEST_F(ConsoleOutput, LeavingShowsTheUsersScreenAndCursorAgain) {
  {
    Shown s;
    EXPECT_EQ(s.row(0), L"") << "the program draws on a screen of its own";
  }
  write("\x1b[1;1Hprogram's frame");
  term_.reset();
  Shown s;
  EXPECT_EQ(s.row(0), L"before");
  CONSOLE_CURSOR_INFO cursor{};
  ASSERT_TRUE(::GetConsoleCursorInfo(s.h, &cursor));
  EXPECT_TRUE(cursor.bVisible);
  // And again: a second terminal UI in the same console draws as the first did.
  open();
  write("\x1b[1;1Hagain");
  EXPECT_EQ(Shown().row(0), L"again");
}

}  // namespace
}  // namespace kv::platform
