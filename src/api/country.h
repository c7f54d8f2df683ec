// The user's country in English, which the account API receives when a tunnel is created.
#pragma once

#include <string>
#include <string_view>

namespace kv::api {

// The country of the user's region setting, else of the locale variables (LC_ALL, LC_MESSAGES,
// LANG), else "United States". Never empty.
std::string currentUserCountryEnglish();
// The English name of the country of a locale such as "en_GB.UTF-8" or "pt-BR"; "" when the
// locale names none (a bare language, "C", "POSIX").
std::string countryNameFromLocale(std::string_view locale);
// The English name of a country given by its ISO 3166-1 two- or three-letter code or its
// three-digit UN M.49 code; "" for anything that is not a country (continents, groupings,
// private-use codes other than XK, unknown codes).
std::string countryNameFromCode(std::string_view code);
// The region code of the user's own region setting, where the system keeps one; "" otherwise.
std::string platformCountryCode();

}  // namespace kv::api
