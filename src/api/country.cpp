#include "api/country.h"

#include <unicode/uloc.h>
#include <unicode/uregion.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "platform/region.h"

namespace kv::api {

namespace {

bool allOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string englishRegionName(const char* region) {
  std::string locale = std::string("und_") + region;
  UErrorCode st = U_ZERO_ERROR;
  UChar name[256];
  int32_t len = uloc_getDisplayCountry(locale.c_str(), "en", name, 256, &st);
  if (U_FAILURE(st) || len <= 0) return "";
  char utf8[1024];
  int32_t out_len = 0;
  st = U_ZERO_ERROR;
  u_strToUTF8(utf8, sizeof(utf8), &out_len, name, len, &st);
  if (U_FAILURE(st)) return "";
  std::string text(utf8, static_cast<size_t>(out_len));
  return base::TrimSpace(text).empty() ? std::string() : text;
}

}  // namespace

std::string countryNameFromCode(std::string_view code) {
  auto c = base::TrimSpace(code);
  bool letters = (c.size() == 2 || c.size() == 3) && allOf(c, isLetter);
  bool digits = c.size() == 3 && allOf(c, isDigit);
  if (!letters && !digits) return "";

  UErrorCode st = U_ZERO_ERROR;
  const URegion* region = nullptr;
  if (digits) {
    region = uregion_getRegionFromNumericCode(std::atoi(std::string(c).c_str()), &st);
  } else {
    std::string upper(c);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    region = uregion_getRegionFromCode(upper.c_str(), &st);
  }
  // Continents, groupings such as EU or UN, and unknown or private-use codes are no country.
  if (U_FAILURE(st) || !region || uregion_getType(region) != URGN_TERRITORY) return "";
  return englishRegionName(uregion_getRegionCode(region));
}

std::string countryNameFromLocale(std::string_view locale) {
  auto l = base::TrimSpace(locale);
  if (l.empty() || base::EqualFold(l, "C") || base::EqualFold(l, "POSIX")) return "";
  l = l.substr(0, l.find_first_of(".@"));
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= l.size(); ++i) {
    if (i == l.size() || l[i] == '-' || l[i] == '_') {
      if (i > start) parts.push_back(l.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() < 2) return "";
  return countryNameFromCode(parts.back());
}

std::string platformCountryCode() { return platform::UserRegionCode(); }

std::string currentUserCountryEnglish() {
  if (auto name = countryNameFromCode(platformCountryCode()); !name.empty()) return name;
  for (const auto& locale : platform::RegionLocales()) {
    if (auto name = countryNameFromLocale(locale); !name.empty()) return name;
  }
  return "United States";
}

}  // namespace kv::api
