#include "platform/locale.h"

#include <locale.h>

#include <clocale>
#include <cstdlib>
#include <string_view>

namespace kv::platform {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "language[_territory][.codeset][@modifier]" → "language[-TERRITORY]". The codeset and the
// modifier say nothing about the language and are dropped; anything that is not made of a
// language of letters and an optional region of letters or digits gives "".
std::string tagFromPosix(std::string_view value) {
  value = value.substr(0, value.find_first_of(".@"));
  if (value == "C" || value == "POSIX") return "";
  std::string_view lang = value.substr(0, value.find('_'));
  std::string_view region =
      lang.size() < value.size() ? value.substr(lang.size() + 1) : std::string_view();
  if (lang.size() < 2 || lang.size() > 8) return "";
  for (char c : lang) {
    if (!isAlpha(c)) return "";
  }
  if (lang.size() < value.size() && (region.size() < 2 || region.size() > 3)) return "";
  for (char c : region) {
    if (!isAlpha(c) && !isDigit(c)) return "";
  }
  std::string tag;
  for (char c : lang) tag += lower(c);
  if (!region.empty()) {
    tag += '-';
    for (char c : region) tag += upper(c);
  }
  return tag;
}

// The UTF-8 locales to try, the neutral one first.
constexpr const char* kUTF8Locales[] = {"C.UTF-8", "C.utf8", "en_US.UTF-8"};

}  // namespace

void UseUTF8Text() {
  for (const char* name : kUTF8Locales) {
    if (std::setlocale(LC_CTYPE, name) != nullptr) return;
  }
}

ScopedUTF8Text::ScopedUTF8Text() {
  for (const char* name : kUTF8Locales) {
    locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) continue;
    own_ = l;
    saved_ = ::uselocale(l);
    return;
  }
}

ScopedUTF8Text::~ScopedUTF8Text() {
  if (own_ == nullptr) return;
  ::uselocale(static_cast<locale_t>(saved_));
  ::freelocale(static_cast<locale_t>(own_));
}

std::string LocaleName() {
  // LC_ALL overrides every category; LANG is the user's default.
  for (const char* var : {"LC_ALL", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return tagFromPosix(v);
  }
  return "";
}

}  // namespace kv::platform
