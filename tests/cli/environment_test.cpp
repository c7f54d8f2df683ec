#include "cli/environment.h"

#include <gtest/gtest.h>

#include "support/temp_config.h"

namespace kv::cli {
namespace {

using kv::testing::ScopedEnv;

TEST(EnvironmentTest, UnsetVariablesLeaveTheRealServices) {
  ScopedEnv env;
  for (const char* name :
       {"KESTROVA_SITE_URL", "KESTROVA_DISCORD_API_URL", "KESTROVA_VERSIONS_URL",
        "CURSEFORGE_API_KEY", "STEAM_WEB_API_KEY", "KESTROVA_MODRINTH_API_URL"}) {
    env.Set(name, std::nullopt);
  }
  const Environment e = ReadEnvironment();
  EXPECT_EQ(e.site_url, "https://kestrova.com");
  EXPECT_EQ(e.discord_api_url, "https://discord.com/api/v10");
  EXPECT_EQ(e.update.versions_url, "https://api.kestrova.com");
  EXPECT_EQ(e.install.modrinth_api_url, "https://api.modrinth.com");
  EXPECT_EQ(e.catalogue.modrinth_api_url, "https://api.modrinth.com");
  EXPECT_EQ(e.install.curseforge_api_key, "");
  EXPECT_EQ(e.catalogue.steam_web_api_key, "");
}

TEST(EnvironmentTest, AccountServiceAddress) {
  const struct {
    const char* env;
    const char* want;
  } cases[] = {{"http://127.0.0.1:9/", "http://127.0.0.1:9"},
               {"  http://h:1///  ", "http://h:1"},
               {"http://h/base/", "http://h/base"},
               {"   ", "https://api.kestrova.com"},
               {nullptr, "https://api.kestrova.com"}};
  for (const auto& c : cases) {
    ScopedEnv env("KESTROVA_API_URL", c.env);
    EXPECT_EQ(ReadEnvironment().account_api_url, c.want) << (c.env ? c.env : "(unset)");
  }
  for (const auto& [value, on] :
       {std::pair<const char*, bool>{nullptr, false}, {"", false}, {"1", true}, {"yes", true}}) {
    ScopedEnv env("KV_DEBUG", value);
    EXPECT_EQ(ReadEnvironment().account_debug_log, on) << (value ? value : "(unset)");
  }
}

TEST(EnvironmentTest, SwitchesCountOnlyWhenOne) {
  for (const auto& [value, on] :
       {std::pair<const char*, bool>{nullptr, false}, {"", false}, {"true", false}, {"1", true}}) {
    ScopedEnv env;
    env.Set("KV_NO_SERVICE", value ? std::optional<std::string>(value) : std::nullopt);
    env.Set("KV_TEST_NO_SERVER_JOB", value ? std::optional<std::string>(value) : std::nullopt);
    const Environment e = ReadEnvironment();
    EXPECT_EQ(e.background.no_service, on) << (value ? value : "(unset)");
    EXPECT_EQ(e.untied_servers, on) << (value ? value : "(unset)");
  }
}

TEST(EnvironmentTest, VariablesMoveAddressesAndGiveKeys) {
  const struct {
    const char* value;
    std::string want_site;
    std::string want_versions;
  } cases[] = {
      {"http://127.0.0.1:8/", "http://127.0.0.1:8", "http://127.0.0.1:8"},
      {" http://h//  ", "http://h", "http://h"},
      // A value that leaves nothing is no address.
      {" / ", "https://kestrova.com", "https://api.kestrova.com"},
      {"", "https://kestrova.com", "https://api.kestrova.com"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("KESTROVA_SITE_URL", c.value);
    env.Set("KESTROVA_VERSIONS_URL", c.value);
    const Environment e = ReadEnvironment();
    EXPECT_EQ(e.site_url, c.want_site) << "'" << c.value << "'";
    EXPECT_EQ(e.update.versions_url, c.want_versions) << "'" << c.value << "'";
  }

  ScopedEnv env;
  env.Set("CURSEFORGE_API_KEY", " cf-key ");
  env.Set("STEAM_WEB_API_KEY", "   ");
  env.Set("KESTROVA_MODRINTH_API_URL", "http://127.0.0.1:9");
  env.Set("KESTROVA_DISCORD_API_URL", "http://127.0.0.1:10/api");
  env.Set("FARWIRE_API_BASE_URL", " http://127.0.0.1:11/ ");
  const Environment e = ReadEnvironment();
  // The router trims the pinned host; the environment hands it on as it is.
  EXPECT_EQ(e.farwire_api_url, " http://127.0.0.1:11/ ");
  EXPECT_EQ(e.install.curseforge_api_key, "cf-key");
  EXPECT_EQ(e.catalogue.curseforge_api_key, "cf-key");
  EXPECT_EQ(e.catalogue.steam_web_api_key, "");  // blanks are no key
  EXPECT_EQ(e.install.modrinth_api_url, "http://127.0.0.1:9");
  EXPECT_EQ(e.catalogue.modrinth_api_url, "http://127.0.0.1:9");
  EXPECT_EQ(e.discord_api_url, "http://127.0.0.1:10/api");
}

}  // namespace
}  // namespace kv::cli
