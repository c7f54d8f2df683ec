#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/detail/sources.h"
#include "catalogue_fixture.h"
#include "sources/http.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kv::testing::FakeCatalogueHosts;
using kv::testing::FakeResponse;

Json hit(const std::string& id, const std::string& slug, const std::string& type) {
  return {{"project_id", id},        {"slug", slug},
          {"title", "T " + slug},    {"description", "d"},
          {"icon_url", "https://i"}, {"author", "someone"},
          {"downloads", 42},         {"project_type", type}};
}

class ModrinthCatalogueTest : public testing::CatalogueTest {
 protected:
  void Hits(const Json& hits) {
    hosts_.Modrinth().Route("GET /v2/search",
                            FakeResponse::Json({{"hits", hits}, {"total_hits", 9}}));
  }
};

// A Paper server searches, installs a plugin whose hash is checked, and removes it again, all
// through the catalogue's entry points.
TEST_F(ModrinthCatalogueTest, PaperPluginFromSearchToUninstall) {
  const auto paper = Server("minecraft", "paper", "1.21.4");
  Hits(Json::array({hit("AABB", "luckperms", "plugin"), hit("", "no-id", "plugin")}));
  const std::string jar(9000, 'L');
  hosts_.PublishModrinthProject("AABB", {{.number = "5.4.2",
                                          .loaders = {"paper", "spigot"},
                                          .game_versions = {"1.21.4"},
                                          .file_name = "LuckPerms-Bukkit-5.4.2.jar",
                                          .bytes = jar},
                                         {.number = "5.4.1",
                                          .loaders = {"paper"},
                                          .game_versions = {"1.21.3"},
                                          .file_name = "LuckPerms-Bukkit-5.4.1.jar",
                                          .bytes = "old"}});

  auto found = Cat().Search(Context::Background(), "perms", 0, paper);
  ASSERT_TRUE(found) << found.error().What();
  ASSERT_EQ(found->size(), 1u) << "a hit without a project id is skipped";
  const CatalogueItem& item = found->front();
  EXPECT_EQ(item.source, "modrinth");
  EXPECT_EQ(item.external_id, "AABB");
  EXPECT_EQ(item.content_type, "plugin");
  EXPECT_EQ(item.website_url, "https://modrinth.test/plugin/luckperms");
  EXPECT_EQ(item.downloads, 42);
  EXPECT_TRUE(item.download_url.empty());
  auto search = hosts_.Modrinth().Requests().front();
  EXPECT_EQ(search.Query("query"), "perms");
  EXPECT_EQ(search.Query("facets"), R"([["project_type:plugin"],["categories:paper"]])");
  EXPECT_EQ(search.Query("limit"), "30") << "a limit below 1 asks for 30";
  EXPECT_EQ(search.Query("offset"), "0");
  EXPECT_EQ(search.Header("User-Agent"), "kestrovago/3.37.8.0");
  EXPECT_EQ(search.Header("Accept"), "application/json");

  auto installed = Cat().Install(Context::Background(), paper, item);
  ASSERT_TRUE(installed) << installed.error().What();
  EXPECT_EQ(installed->file_path, "plugins/LuckPerms-Bukkit-5.4.2.jar");
  EXPECT_EQ(installed->plugin_type, "paper-plugin");
  EXPECT_EQ(installed->version, "5.4.2");
  EXPECT_EQ(kv::testing::ReadAll(In("plugins/LuckPerms-Bukkit-5.4.2.jar")), jar);
  EXPECT_EQ(Tree(), (std::vector<std::string>{"plugins", "plugins/LuckPerms-Bukkit-5.4.2.jar"}));
  auto versions = hosts_.Modrinth().Requests().back();
  EXPECT_EQ(versions.path, "/v2/project/AABB/version");
  EXPECT_EQ(versions.Query("loaders"), R"(["paper"])");
  EXPECT_EQ(versions.Query("game_versions"), R"(["1.21.4"])");

  api::InstalledPluginInfo record;
  record.file_path = installed->file_path;
  record.plugin_type = installed->plugin_type;
  ASSERT_TRUE(Cat().Uninstall(paper, record));
  EXPECT_EQ(Tree(), std::vector<std::string>{"plugins"});
}

TEST_F(ModrinthCatalogueTest, AFileThatIsNotThePublishedOneIsNotKept) {
  const auto fabric = Server("minecraft", "Fabric", "1.21.4");
  hosts_.PublishModrinthProject("SODI", {{.number = "0.6",
                                          .loaders = {"fabric"},
                                          .game_versions = {"1.21.4"},
                                          .file_name = "sodium.jar",
                                          .bytes = "tampered",
                                          .sha512 = std::string(128, 'a')}});
  fs::create_directories(In("mods"));
  kv::testing::WriteAll(In("mods/sodium.jar"), "the old one");
  auto r =
      Cat().Install(Context::Background(), fabric, {.source = "modrinth", .external_id = "SODI"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), sources::ErrHashMismatch)) << r.error().What();
  EXPECT_EQ(kv::testing::ReadAll(In("mods/sodium.jar")), "the old one");
  EXPECT_EQ(Tree(), (std::vector<std::string>{"mods", "mods/sodium.jar"}));

  // Only a SHA-1 published: that one is checked.
  hosts_.PublishModrinthProject("SHA1", {{.number = "1",
                                          .loaders = {"fabric"},
                                          .file_name = "one.jar",
                                          .bytes = "one",
                                          .sha512 = "-",
                                          .sha1 = std::string(40, '0')}});
  auto sha1 =
      Cat().Install(Context::Background(), fabric, {.source = "modrinth", .external_id = "SHA1"});
  ASSERT_FALSE(sha1);
  EXPECT_TRUE(Is(sha1.error(), sources::ErrHashMismatch)) << sha1.error().What();
  EXPECT_FALSE(Exists(In("mods/one.jar")));
}

TEST_F(ModrinthCatalogueTest, VersionChoice) {
  const auto forge = Server("minecraft", "forge", "1.20.1");
  // Nothing for 1.20.1: the newest version for the loader.
  hosts_.PublishModrinthProject("JEI0", {{.number = "19.0",
                                          .loaders = {"forge"},
                                          .game_versions = {"1.21.1"},
                                          .file_name = "jei-19.jar",
                                          .bytes = "jei19"},
                                         {.number = "18.0",
                                          .loaders = {"neoforge"},
                                          .game_versions = {"1.20.1"},
                                          .file_name = "jei-18.jar",
                                          .bytes = "jei18"}});
  auto r =
      Cat().Install(Context::Background(), forge, {.source = "MODRINTH", .external_id = "JEI0"});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->file_path, "mods/jei-19.jar");
  EXPECT_EQ(r->plugin_type, "forge-mod");
  auto asked = hosts_.Modrinth().Targets();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[0].find("game_versions"), std::string::npos);
  EXPECT_EQ(asked[1].find("game_versions"), std::string::npos);

  // Files that are all non-primary: the first one.
  hosts_.Modrinth().Route(
      "GET /v2/project/MANY/version",
      FakeResponse::Json(Json::array(
          {{{"version_number", "2"},
            {"files",
             {{{"url", hosts_.ServeFile("/first.jar", "1st")},
               {"filename", "first.jar"},
               {"primary", false}},
              {{"url", hosts_.ServeFile("/second.jar", "2nd")}, {"filename", "second.jar"}}}}}})));
  auto first = Cat().Install(Context::Background(), Server("minecraft", "neoforge"),
                             {.source = "modrinth", .external_id = "MANY"});
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(first->file_path, "mods/first.jar");
  EXPECT_EQ(first->plugin_type, "neoforge-mod");

  struct Case {
    Json reply;
    std::string error;
  };
  const std::vector<Case> failures = {
      {Json::array(), "no compatible Modrinth version found"},
      {Json::array({{{"version_number", "1"}, {"files", Json::array()}}}),
       "Modrinth version has no downloadable file"},
      {Json::array({{{"version_number", "1"}, {"files", {{{"url", ""}, {"primary", true}}}}}}),
       "Modrinth version has no downloadable file"},
  };
  for (const auto& c : failures) {
    hosts_.Modrinth().Route("GET /v2/project/BAD/version", FakeResponse::Json(c.reply));
    auto bad =
        Cat().Install(Context::Background(), forge, {.source = "modrinth", .external_id = "BAD"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().What(), c.error);
  }
  hosts_.Modrinth().Route("GET /v2/project/BAD/version", FakeResponse{500, "", {}});
  auto down =
      Cat().Install(Context::Background(), forge, {.source = "modrinth", .external_id = "BAD"});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().What(), "GET " + hosts_.Modrinth().URL() +
                                     "/v2/project/BAD/version?loaders=%5B%22forge%22%5D returned "
                                     "500 Internal Server Error");
}

TEST_F(ModrinthCatalogueTest, SearchOfModLoadersAndItsFailures) {
  Hits(Json::array({hit("F1", "sodium", ""), hit("F2", "lithium", "mod")}));
  auto found = Cat().Search(Context::Background(), "", 7, Server("minecraft", "", "Fabric"));
  ASSERT_TRUE(found) << found.error().What();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].content_type, "mod");
  EXPECT_EQ((*found)[0].website_url, "https://modrinth.test/mod/sodium");
  auto req = hosts_.Modrinth().Requests().back();
  EXPECT_EQ(req.Query("facets"), R"([["project_type:mod"],["categories:fabric"]])");
  EXPECT_EQ(req.Query("limit"), "7");
  EXPECT_NE(req.raw_query.find("query="), std::string::npos) << "sent even when empty";

  hosts_.Modrinth().Route("GET /v2/search", FakeResponse{503, "", {}});
  auto page = Cat().SearchPaged(Context::Background(), "x", "paid", "top", 0,
                                Server("minecraft", "paper"), 0);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().What().ends_with(" returned 503 Service Unavailable"))
      << page.error().What();
  EXPECT_EQ(hosts_.Modrinth().Requests().back().Query("limit"), "30");
}

}  // namespace
}  // namespace kv::catalogue
