// Turns the bytes a terminal sends into keys, mouse events and pasted text. A pure state
// machine: it never reads a clock. A lone ESC, and a sequence that stops half-way, wait until
// the caller settles them with Timeout (the event loop does so about 25 ms after the last
// byte), so every case can be told in a table.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tui/term/events.h"

namespace kv::tui {

using InputEvent = std::variant<KeyMsg, MouseMsg, PasteMsg>;

class InputDecoder {
 public:
  // The events the bytes so far complete; the rest waits for more bytes or Timeout.
  std::vector<InputEvent> Feed(std::string_view bytes);
  // Settles what waits: a lone ESC is "esc", ESC before an unfinished sequence an alt prefix,
  // an unfinished UTF-8 character is dropped. A paste stays open until its end marker.
  std::vector<InputEvent> Timeout();
  // True while bytes wait that Timeout would settle.
  bool Pending() const;

 private:
  enum class Step { Done, Incomplete };
  struct Parsed {
    Step step = Step::Done;
    size_t len = 0;
    std::vector<InputEvent> events;
  };
  std::vector<InputEvent> drain(bool force);
  Parsed parseOne(std::string_view s, bool force);
  Parsed parseEscape(std::string_view s, bool force);
  Parsed parseCSI(std::string_view s, bool force);

  std::string buf_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace kv::tui
