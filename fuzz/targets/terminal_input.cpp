// Bytes a terminal sends, through the terminal UI's input decoder: keys, mouse reports,
// bracketed pastes. Each input is fed in pieces whose sizes it chooses, with a settling timeout
// where it asks for one. Without a timeout between them, how the bytes are split must not
// change the events; and once settled, nothing may still wait.
#include <string>
#include <vector>

#include "fuzz.h"
#include "tui/term/input.h"

KV_FUZZ_TOKENS("\x1b", "\x1b[", "\x1bO", "\x1b[<", "\x1b[M", "\x1b[200~", "\x1b[201~", "\x1b[1;5A",
               "\x1b[3~", "\x1b[15~", ";", "M", "m", "~", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\r",
               "\x7f", "\x03")

namespace {

using kv::tui::InputDecoder;
using kv::tui::InputEvent;

void append(std::vector<InputEvent>& to, std::vector<InputEvent> events) {
  for (auto& e : events) to.push_back(std::move(e));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Piece sizes (each byte's low bits; its high bit asks for a timeout after the piece), the
  // separator, then the terminal's bytes; without a separator, all of it is bytes.
  std::string_view all(reinterpret_cast<const char*>(data), size);
  auto sep = all.find(kv::fuzz::kSplit);
  std::string_view sizes = sep == std::string_view::npos ? std::string_view() : all.substr(0, sep);
  std::string_view bytes =
      sep == std::string_view::npos ? all : all.substr(sep + kv::fuzz::kSplit.size());

  InputDecoder pieces;
  InputDecoder whole;
  std::vector<InputEvent> by_pieces, at_once;
  std::string since_timeout;
  std::size_t at = 0, next_size = 0;
  while (at < bytes.size()) {
    std::uint8_t s = next_size < sizes.size() ? static_cast<std::uint8_t>(sizes[next_size++]) : 7;
    std::size_t n = 1 + (s & 0x3f);
    n = std::min(n, bytes.size() - at);
    std::string_view piece = bytes.substr(at, n);
    at += n;
    append(by_pieces, pieces.Feed(piece));
    since_timeout.append(piece);
    if (s & 0x80) {
      append(by_pieces, pieces.Timeout());
      append(at_once, whole.Feed(since_timeout));
      append(at_once, whole.Timeout());
      since_timeout.clear();
      if (pieces.Pending()) kv::fuzz::Fail("bytes still wait after a timeout");
      if (by_pieces != at_once) kv::fuzz::Fail("the events depend on how the bytes were split");
    }
  }
  append(by_pieces, pieces.Timeout());
  append(at_once, whole.Feed(since_timeout));
  append(at_once, whole.Timeout());
  if (pieces.Pending() || whole.Pending()) kv::fuzz::Fail("bytes still wait after a timeout");
  if (by_pieces != at_once) kv::fuzz::Fail("the events depend on how the bytes were split");
  return 0;
}
