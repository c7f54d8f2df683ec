#include "install/modpack_search.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_http_server.h"
#include "support/temp_config.h"

namespace kv::install {
namespace {

using base::Json;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;

// The installers' search takes the CurseForge key from the environment, else the setting, and
// speaks with the installers' user agent.
TEST(InstallModpackSearchTest, KeyFromTheEnvironmentElseTheSetting) {
  kv::testing::ScopedEnv env("CURSEFORGE_API_KEY", nullptr);
  FakeHttpServer cf, mr;
  cf.Route("GET /v1/mods/search",
           FakeResponse::Json({{"data", {{{"id", 1}, {"name", "A"}}}},
                               {"pagination", {{"resultCount", 1}, {"totalCount", 1}}}}));
  mr.Route("GET /v2/search", FakeResponse::Json({{"hits", {{{"project_id", "m"}, {"title", "B"}}}},
                                                 {"total_hits", 1}}));
  auto make = [&](const std::string& key) {
    Settings s;
    s.curseforge_api_url = cf.URL();
    s.curseforge_api_key = key;
    s.modrinth_api_url = mr.URL();
    return Installer(s);
  };

  auto keyless = make("  ");
  auto page = SearchModpacks(keyless, Context::Background(), "q", 0, 10);
  ASSERT_TRUE(page) << page.error().What();
  EXPECT_EQ(page->items.size(), 1u);
  EXPECT_NE(page->notice.find("CURSEFORGE_API_KEY"), std::string::npos) << page->notice;
  EXPECT_EQ(cf.Requests().size(), 0u);
  EXPECT_EQ(mr.Requests().back().Header("User-Agent"), "kestrovago/2.0.0.0");

  // The environment supplies the key when the setting has none, and wins over it.
  env.Set("CURSEFORGE_API_KEY", " from-env ");
  auto with_env = SearchModpacks(keyless, Context::Background(), "q", 0, 10);
  ASSERT_TRUE(with_env);
  EXPECT_EQ(with_env->items.size(), 2u);
  EXPECT_EQ(with_env->notice, "");
  EXPECT_EQ(cf.Requests().back().Header("x-api-key"), "from-env");
  EXPECT_EQ(cf.Requests().back().Header("User-Agent"), "kestrovago/2.0.0.0");
  auto with_setting = make(" setting ");
  ASSERT_TRUE(SearchModpacks(with_setting, Context::Background(), "q", 0, 10));
  EXPECT_EQ(cf.Requests().back().Header("x-api-key"), "from-env");
  env.Set("CURSEFORGE_API_KEY", "   ");
  ASSERT_TRUE(SearchModpacks(with_setting, Context::Background(), "q", 0, 10));
  EXPECT_EQ(cf.Requests().back().Header("x-api-key"), "setting");
}

}  // namespace
}  // namespace kv::install
