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

// The installers' search takes the CurseForge key from the setting and speaks with the
// installers' user agent.
TEST(InstallModpackSearchTest, KeyFromTheSetting) {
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

  // With the key (the environment's, when it names one) CurseForge is searched too.
  auto with_setting = make(" setting ");
  auto with_key = SearchModpacks(with_setting, Context::Background(), "q", 0, 10);
  ASSERT_TRUE(with_key);
  EXPECT_EQ(with_key->items.size(), 2u);
  EXPECT_EQ(with_key->notice, "");
  EXPECT_EQ(cf.Requests().back().Header("x-api-key"), "setting");
  EXPECT_EQ(cf.Requests().back().Header("User-Agent"), "kestrovago/2.0.0.0");
}

}  // namespace
}  // namespace kv::install
