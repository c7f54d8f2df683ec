#include "platform/display_names.h"

#include <unicode/locid.h>
#include <unicode/uloc.h>
#include <unicode/uregion.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"

namespace kv::platform {

namespace {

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

std::string LanguageEnglishName(std::string_view tag) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(std::string(tag), status);
  if (U_FAILURE(status) || loc.isBogus() || std::string_view(loc.getLanguage()).empty()) {
    return "";
  }
  icu::UnicodeString name;
  loc.getDisplayLanguage(icu::Locale::getEnglish(), name);
  std::string out;
  name.toUTF8String(out);
  return base::TrimSpace(out).empty() ? std::string() : out;
}

std::string CountryEnglishName(std::string_view code) {
  bool digits = code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) {
                  return c >= '0' && c <= '9';
                });
  UErrorCode st = U_ZERO_ERROR;
  const URegion* region = nullptr;
  if (digits) {
    region = uregion_getRegionFromNumericCode(std::atoi(std::string(code).c_str()), &st);
  } else {
    std::string upper(code);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    region = uregion_getRegionFromCode(upper.c_str(), &st);
  }
  if (U_FAILURE(st) || !region || uregion_getType(region) != URGN_TERRITORY) return "";
  return englishRegionName(uregion_getRegionCode(region));
}

}  // namespace kv::platform
