// Characters of edited text, one UTF-8 encoded code point each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::tui::detail {

// The code points of `text`; control characters and invalid bytes are left out, and with
// `keep_newlines` a line break stays as "\n" (a CR LF or lone CR becomes one).
std::vector<std::string> Chars(std::string_view text, bool keep_newlines = false);
// The characters of a file's text as written: a LF is the line break "\n", everything else is
// kept (tabs, a CR, also one in front of a LF, other control characters), and a byte that is not
// UTF-8 is a character of its own, so that joining the characters gives the bytes back.
std::vector<std::string> FileChars(std::string_view text);
// The display width of one character.
int CharWidth(const std::string& ch);
std::string Join(const std::vector<std::string>& chars, size_t from, size_t to);

}  // namespace kv::tui::detail
