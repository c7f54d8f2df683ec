// A one-line text field: cursor, placeholder, character limit, horizontal scrolling and
// password echo. A value used by a screen like a small model.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tui/runtime/msg.h"
#include "tui/style/style.h"

namespace kv::tui {

enum class EchoMode { Normal, Password, None };

// The cursor's blink timer; each field reacts to its own only.
struct BlinkMsg {
  const void* owner = nullptr;
  int tag = 0;
};

class TextInput {
 public:
  TextInput();

  std::string prompt = "> ";
  std::string placeholder;
  int char_limit = 0;  // characters; 0: no limit
  int width = 0;       // cells of text shown; 0: all of it
  EchoMode echo = EchoMode::Normal;
  std::string echo_char = "•";
  Style prompt_style;
  Style text_style;
  Style placeholder_style = Style().Foreground(Hex("#737373"));
  Style cursor_style = Style().Reverse();

  // Focus shows the cursor and returns its blink command.
  Cmd Focus();
  void Blur();
  bool Focused() const { return focused_; }

  std::string Value() const;
  // Replaces the value (cut to the limit) and puts the cursor at its end.
  void SetValue(std::string_view value);
  // The cursor's place, in characters from the start.
  int Position() const { return pos_; }
  void SetPosition(int pos);

  // Starts the cursor's blinking (the first toggle comes after the blink interval).
  Cmd Blink();
  // Keys and pasted text while focused; its own blink messages.
  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  void insert(std::string_view text);
  void erase(int from, int to);
  void scroll();
  int wordLeft() const;
  int wordRight() const;
  std::vector<std::string> shown() const;
  Cmd restartBlink();

  std::vector<std::string> chars_;  // one UTF-8 character each
  int pos_ = 0;
  int offset_ = 0;  // first character shown
  bool focused_ = false;
  bool cursor_on_ = true;
  int tag_ = 0;
  std::shared_ptr<int> token_;  // identity of this field (and its copies) for blink messages
};

}  // namespace kv::tui
