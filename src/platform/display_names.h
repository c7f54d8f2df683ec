// English names of languages and countries, from the system's own locale data (ICU here, the
// national-language API on Windows).
#pragma once

#include <string>
#include <string_view>

namespace kv::platform {

// The English name of the language a BCP 47 tag names ("pt-BR" gives "Portuguese"); "" when
// the tag names no language the system knows.
std::string LanguageEnglishName(std::string_view tag);

// The English name of the country a region code names, given as two letters ("DE") or three
// digits ("276"); "" for a code that names no country: continents, groupings such as EU or
// UN, unknown and private-use codes.
std::string CountryEnglishName(std::string_view code);

}  // namespace kv::platform
