// The terminal's Windows input: console input records, as the console hands them to
// ReadConsoleInputW, become the bytes and notices the terminal UI reads. The records are written
// into the test's console input buffer, as recorded key, mouse and window events.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/terminal.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

INPUT_RECORD key(wchar_t c, bool down = true, WORD repeat = 1, WORD vk = 0) {
  INPUT_RECORD r{};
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

}  // namespace
}  // namespace kv::platform
