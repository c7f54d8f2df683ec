#include "platform/locale.h"

#include <clocale>

#include "platform/windows/win.h"

namespace kv::platform {

std::string LocaleName() {
  wchar_t buf[LOCALE_NAME_MAX_LENGTH];
  int n = ::GetUserDefaultLocaleName(buf, LOCALE_NAME_MAX_LENGTH);
  if (n <= 1) return "";
  std::string name = win::Narrow(std::wstring_view(buf, static_cast<size_t>(n - 1)));
  // "sr-Latn-RS" and the like: the script says nothing about the language of the texts.
  auto first = name.find('-');
  auto last = name.rfind('-');
  if (first != std::string::npos && first != last) name = name.substr(0, first) + name.substr(last);
  if (name == "x-IV" || name.empty()) return "";  // the invariant locale names no language
  return name;
}

void UseUTF8Text() {
  // The C runtime converts through the active code page; UTF-8 from here on.
  std::setlocale(LC_CTYPE, ".UTF-8");
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

ScopedUTF8Text::ScopedUTF8Text() {
  // The C runtime's locale is per thread once the thread asks for it.
  int previous = _configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  auto* saved = new std::string(current ? current : "C");
  saved_ = saved;
  own_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(previous));
  std::setlocale(LC_CTYPE, ".UTF-8");
}

ScopedUTF8Text::~ScopedUTF8Text() {
  auto* saved = static_cast<std::string*>(saved_);
  std::setlocale(LC_CTYPE, saved->c_str());
  delete saved;
  _configthreadlocale(static_cast<int>(reinterpret_cast<std::intptr_t>(own_)));
}

}  // namespace kv::platform
