#include "platform/display_names.h"

#include "platform/windows/win.h"

namespace kv::platform {

std::string LanguageEnglishName(std::string_view tag) {
  std::wstring wtag = win::Widen(tag);
  wchar_t resolved[LOCALE_NAME_MAX_LENGTH] = {0};
  if (::ResolveLocaleName(wtag.c_str(), resolved, LOCALE_NAME_MAX_LENGTH) <= 1) return "";
  wchar_t name[256];
  int n = ::GetLocaleInfoEx(resolved, LOCALE_SENGLISHLANGUAGENAME, name, 256);
  if (n <= 1) return "";
  return win::Narrow(std::wstring_view(name, static_cast<size_t>(n - 1)));
}

namespace {

struct Nation {
  GEOID id = GEOID_NOT_AVAILABLE;
  std::wstring iso2;
};

std::wstring geoText(GEOID id, GEOTYPE type) {
  wchar_t buf[256];
  int n = ::GetGeoInfoW(id, type, buf, 256, 0);
  return n > 1 ? std::wstring(buf, static_cast<size_t>(n - 1)) : std::wstring();
}

// The nation the code names: the system's list of nations holds countries only.
Nation findNation(const std::wstring& code, GEOTYPE by) {
  static thread_local const std::wstring* wanted = nullptr;
  static thread_local GEOTYPE type = GEO_ISO2;
  static thread_local Nation found;
  wanted = &code;
  type = by;
  found = {};
  ::EnumSystemGeoID(GEOCLASS_NATION, 0, [](GEOID id) -> BOOL {
    if (_wcsicmp(geoText(id, type).c_str(), wanted->c_str()) != 0) return TRUE;
    found = {id, geoText(id, GEO_ISO2)};
    return FALSE;
  });
  return found;
}

// The English name of a country from the locale data of a language spoken there.
std::wstring localeCountryName(const std::wstring& iso2) {
  static thread_local const std::wstring* region = nullptr;
  static thread_local std::wstring name;
  region = &iso2;
  name.clear();
  ::EnumSystemLocalesEx(
      [](LPWSTR locale, DWORD, LPARAM) -> BOOL {
        std::wstring_view l(locale);
        if (l.size() <= region->size() + 1 || !l.ends_with(L"-" + *region)) return TRUE;
        wchar_t buf[256];
        int n = ::GetLocaleInfoEx(locale, LOCALE_SENGLISHCOUNTRYNAME, buf, 256);
        if (n <= 1) return TRUE;
        name.assign(buf, static_cast<size_t>(n - 1));
        return FALSE;
      },
      LOCALE_ALL, 0, nullptr);
  return name;
}

}  // namespace

std::string CountryEnglishName(std::string_view code) {
  std::wstring wcode = win::Widen(code);
  GEOTYPE by = code.size() == 2 ? GEO_ISO2
               : (code.size() == 3 && code[0] >= '0' && code[0] <= '9') ? GEO_ISO_UN_NUMBER
                                                                        : GEO_ISO3;
  if (by == GEO_ISO_UN_NUMBER) {
    // "040", as the list spells it, and "40" as some systems do.
    while (wcode.size() > 1 && wcode[0] == L'0') wcode.erase(0, 1);
  }
  Nation n = findNation(wcode, by);
  if (n.id == GEOID_NOT_AVAILABLE && by == GEO_ISO_UN_NUMBER) n = findNation(win::Widen(code), by);
  if (n.id == GEOID_NOT_AVAILABLE || n.iso2.empty()) return "";
  std::wstring name = localeCountryName(n.iso2);
  if (name.empty()) name = geoText(n.id, GEO_FRIENDLYNAME);
  return win::Narrow(name);
}

}  // namespace kv::platform
