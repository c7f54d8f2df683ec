#include <clocale>
#include <cwchar>
#include <locale.h>

#include "platform/terminal.h"

namespace kv::platform {

namespace {

// The C library's tables are those of a UTF-8 locale, whatever the program's own locale is; the
// object is made once and never changed.
locale_t utf8Locale() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

}  // namespace

std::optional<int> CharCells(char32_t cp) {
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return std::nullopt;
  locale_t before = ::uselocale(loc);
  const int w = ::wcwidth(static_cast<wchar_t>(cp));
  ::uselocale(before);
  if (w < 0) return std::nullopt;
  return w;
}

}  // namespace kv::platform
