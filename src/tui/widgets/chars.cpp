#include "tui/widgets/chars.h"

#include <utf8proc.h>

#include "tui/style/text.h"

namespace kv::tui::detail {

std::vector<std::string> Chars(std::string_view text, bool keep_newlines) {
  std::vector<std::string> out;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto n = static_cast<utf8proc_ssize_t>(text.size());
  for (utf8proc_ssize_t i = 0; i < n;) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
    if (len <= 0) {
      ++i;
      continue;
    }
    if (cp == '\r' || cp == '\n') {
      if (keep_newlines && !(cp == '\n' && i > 0 && text[static_cast<size_t>(i) - 1] == '\r')) {
        out.emplace_back("\n");
      }
    } else if (cp >= 0x20 && cp != 0x7f && !(cp >= 0x80 && cp < 0xa0)) {
      out.emplace_back(text.substr(static_cast<size_t>(i), static_cast<size_t>(len)));
    }
    i += len;
  }
  return out;
}

std::vector<std::string> FileChars(std::string_view text) {
  std::vector<std::string> out;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto n = static_cast<utf8proc_ssize_t>(text.size());
  for (utf8proc_ssize_t i = 0; i < n;) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
    if (len <= 0) len = 1;
    out.emplace_back(text.substr(static_cast<size_t>(i), static_cast<size_t>(len)));
    i += len;
  }
  return out;
}

int CharWidth(const std::string& ch) { return Width(ch); }

std::string Join(const std::vector<std::string>& chars, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < chars.size(); ++i) out += chars[i];
  return out;
}

}  // namespace kv::tui::detail
