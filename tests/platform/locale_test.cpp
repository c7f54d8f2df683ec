#include "platform/locale.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/host.h"
#include "support/temp_config.h"

namespace kv::platform {
namespace {

using kv::testing::ScopedEnv;

struct LocaleCase {
  std::optional<std::string> lc_all;
  std::optional<std::string> lang;
  std::string want;
};

TEST(LocaleTest, TagFromTheLocaleVariables) {
  const LocaleCase cases[] = {
      {std::nullopt, "pt_BR.UTF-8", "pt-BR"},
      {std::nullopt, "de_DE@euro", "de-DE"},
      {std::nullopt, "sr_RS.UTF-8@latin", "sr-RS"},
      {std::nullopt, "en_GB", "en-GB"},
      {std::nullopt, "fr", "fr"},
      {std::nullopt, "es_419.UTF-8", "es-419"},
      {std::nullopt, "C", ""},
      {std::nullopt, "C.UTF-8", ""},
      {std::nullopt, "POSIX", ""},
      {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, ""},
      // Not the shape of a locale name: no tag rather than a made-up one.
      {std::nullopt, "/usr/share/locale/x", ""},
      {std::nullopt, "en_", ""},
      {std::nullopt, "e_GB", ""},
      // LC_ALL wins over LANG whenever it is set and not empty, even when it names no language.
      {"ja_JP.UTF-8", "pt_BR.UTF-8", "ja-JP"},
      {"C", "pt_BR.UTF-8", ""},
      {"", "ko_KR.UTF-8", "ko-KR"},
  };
  for (const auto& c : cases) {
    ScopedEnv all("LC_ALL", c.lc_all);
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(LocaleName(), c.want)
        << "LC_ALL=" << c.lc_all.value_or("(unset)") << " LANG=" << c.lang.value_or("(unset)");
  }
}

TEST(LocaleTest, HostNameIsTheSystemsNodeName) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_FALSE(HostName().empty());
  EXPECT_EQ(HostName(), std::string(u.nodename));
}

TEST(LocaleTest, OperatingSystemOfThisBuild) { EXPECT_EQ(OperatingSystemName(), "Linux"); }

}  // namespace
}  // namespace kv::platform
