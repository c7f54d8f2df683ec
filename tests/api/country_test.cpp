#include "api/country.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/temp_config.h"

namespace kv::api {
namespace {

using kv::testing::ScopedEnv;

TEST(CountryTest, NamesCountriesByTheirCodes) {
  struct Case {
    const char* code;
    const char* want;
  };
  const Case cases[] = {
      {"DE", "Germany"},
      {" gb ", "United Kingdom"},
      {"DEU", "Germany"},
      {"276", "Germany"},
      {"826", "United Kingdom"},
      {"XK", "Kosovo"},
      {"150", ""},  // Europe, a continent
      {"019", ""},  // the Americas
      {"EU", ""},   // a grouping
      {"ZZ", ""},   // unknown region
      {"AA", ""},   // private use
      {"QO", ""},   // outlying Oceania, no country
      {"", ""},
      {"D", ""},
      {"D1", ""},
      {"1234", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(countryNameFromCode(c.code), c.want) << c.code;
}

TEST(CountryTest, NamesTheCountryOfALocale) {
  struct Case {
    const char* locale;
    const char* want;
  };
  const Case cases[] = {
      {"en_GB.UTF-8", "United Kingdom"},
      {"pt-BR", "Brazil"},
      {"sr_RS@latin", "Serbia"},
      {"zh_Hant_TW.UTF-8", "Taiwan"},
      {"en__US", "United States"},
      {"de", ""},
      {"C", ""},
      {"posix", ""},
      {"C.UTF-8", ""},
      {"  ", ""},
      {"en_150", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(countryNameFromLocale(c.locale), c.want) << c.locale;
}

TEST(CountryTest, FallsBackThroughTheLocaleVariablesToUnitedStates) {
  if (!platformCountryCode().empty()) {
    // Windows keeps a region setting of its own, which comes before any locale variable.
    ScopedEnv all("LC_ALL", "fr_FR.UTF-8");
    EXPECT_EQ(currentUserCountryEnglish(), countryNameFromCode(platformCountryCode()));
    EXPECT_NE(currentUserCountryEnglish(), "");
    GTEST_SKIP() << "the system's region setting decides here, not the locale variables";
  }
  {
    ScopedEnv all("LC_ALL", "C.UTF-8"), messages("LC_MESSAGES", nullptr),
        lang("LANG", "fr_FR.UTF-8");
    EXPECT_EQ(currentUserCountryEnglish(), "France");
  }
  {
    ScopedEnv all("LC_ALL", "de_AT"), messages("LC_MESSAGES", "it_IT"), lang("LANG", "fr_FR");
    EXPECT_EQ(currentUserCountryEnglish(), "Austria");
  }
  {
    ScopedEnv all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr), lang("LANG", "C");
    EXPECT_EQ(currentUserCountryEnglish(), "United States");
  }
}

}  // namespace
}  // namespace kv::api
