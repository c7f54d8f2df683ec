#include "api/country.h"

#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "platform/display_names.h"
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

}  // namespace

std::string countryNameFromCode(std::string_view code) {
  auto c = base::TrimSpace(code);
  bool letters = (c.size() == 2 || c.size() == 3) && allOf(c, isLetter);
  bool digits = c.size() == 3 && allOf(c, isDigit);
  if (!letters && !digits) return "";

  // Continents, groupings such as EU or UN, and unknown or private-use codes are no country.
  return platform::CountryEnglishName(c);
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
