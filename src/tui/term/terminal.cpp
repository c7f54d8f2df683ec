#include "tui/term/terminal.h"

namespace kv::tui {

Result<std::unique_ptr<Terminal>> Terminal::Open() {
  auto raw = platform::RawTerminal::Open(kEnter, kLeave);
  if (!raw) return Fail(raw.error());
  return std::unique_ptr<Terminal>(new Terminal(std::move(*raw)));
}

}  // namespace kv::tui
