#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/detail/sources.h"
#include "catalogue_fixture.h"
#include "local/fx.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kv::testing::ArchiveEntry;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

TEST(CfxEnsureLinesTest, AddAndRemove) {
  struct Case {
    std::string what, before, name, added, removed;
  };
  const std::vector<Case> cases = {
      {"after the last ensure line", "ensure mapmanager\nensure basic-gamemode\nsv_hostname x\n",
       "police", "ensure mapmanager\nensure basic-gamemode\nensure police\nsv_hostname x\n",
       "ensure mapmanager\nensure basic-gamemode\nsv_hostname x\n"},
      {"no ensure lines, final line feed", "sv_hostname x\n", "police",
       "sv_hostname x\n\nensure police", "sv_hostname x\n"},
      {"no ensure lines, no final line feed", "sv_hostname x", "police",
       "sv_hostname x\nensure police", "sv_hostname x"},
      {"empty file", "", "police", "\nensure police", ""},
      {"already there, other case and a trailing blank", "ENSURE Police \nx\n", "police",
       "ENSURE Police \nx\n", "x\n"},
      {"a longer name is another resource", "ensure police\nensure policejob\n", "police",
       "ensure police\nensure policejob\n", "ensure policejob\n"},
      {"only the longer one", "ensure policejob\n", "police", "ensure policejob\nensure police\n",
       "ensure policejob\n"},
      {"CRLF lines keep their returns", "ensure a\r\nensure b\r\n", "police",
       "ensure a\r\nensure b\r\nensure police\n", "ensure a\r\nensure b\r\n"},
      {"a bare ensure is no ensure line", "ensure \nx", "police", "ensure \nx\nensure police",
       "ensure \nx"},
      {"blank lines before the removed line go with it", "ensure a\n\n\nensure police\nx\n",
       "police", "ensure a\n\n\nensure police\nx\n", "ensure a\nx\n"},
      {"at the end of the file", "ensure a\nensure police", "police", "ensure a\nensure police",
       "ensure a\n"},
      {"regex characters are literal", "ensure a.b\nensure axb\n", "a.b",
       "ensure a.b\nensure axb\n", "ensure axb\n"},
      {"a plus sign", "ensure x+\nensure xx\n", "x+", "ensure x+\nensure xx\n", "ensure xx\n"},
      {"start is no ensure", "start police\n", "police", "start police\n\nensure police",
       "start police\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::withEnsure(c.before, c.name), c.added) << c.what;
    EXPECT_EQ(detail::withoutEnsure(c.before, c.name), c.removed) << c.what;
  }
}

class CfxResourceTest : public testing::CatalogueTest {
 protected:
  CfxResourceTest() {
    fs::create_directories(In("server-data/resources/[system]"));
    WriteAll(In("server-data/server.cfg"), "ensure mapmanager\nensure basic-gamemode\nsv_x 1\n");
  }
  std::string ResourceZip(const std::string& wrapper, const std::string& marker) {
    return ZipBytes({{wrapper + "fxmanifest.lua", "fx_version 'cerulean'"},
                     {wrapper + "client/main.lua", marker}});
  }
  CatalogueItem ForumItem(const std::string& id, const std::string& slug) {
    return {.source = "cfxforum",
            .external_id = id,
            .slug = slug,
            .name = slug,
            .is_zip = true,
            .website_url = "https://forum.cfx.test/t/" + slug + "/" + id};
  }
};

TEST_F(CfxResourceTest, ForumUploadInstallsWithItsEnsureLineAndUninstallTakesBoth) {
  hosts_.Forum().Route("GET /uploads/short-url/abc.zip",
                       FakeResponse{200, ResourceZip("police-1.0/", "v1"), {}});
  hosts_.ServeForumPost("42", R"(<p>Get it <a href="/uploads/short-url/abc.zip">here</a>
    or on <a href="https://github.com/x/y">GitHub</a></p>)");
  auto r = Cat().Install(Context::Background(), Server("fivem"), ForumItem("42", "police"));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->file_path, "resources/police");
  EXPECT_EQ(r->plugin_type, "fivem-resource");
  EXPECT_EQ(ReadAll(In("server-data/resources/police/client/main.lua")), "v1");
  EXPECT_TRUE(fs::exists(In("server-data/resources/police/fxmanifest.lua")));
  EXPECT_EQ(ReadAll(In("server-data/server.cfg")),
            "ensure mapmanager\nensure basic-gamemode\nensure police\nsv_x 1\n");
  EXPECT_TRUE(hosts_.GitHub().Requests().empty());

  api::InstalledPluginInfo rec;
  rec.file_path = r->file_path;
  rec.plugin_type = r->plugin_type;
  ASSERT_TRUE(Cat().Uninstall(Server("fivem"), rec));
  EXPECT_FALSE(Exists(In("server-data/resources/police")));
  EXPECT_EQ(ReadAll(In("server-data/server.cfg")),
            "ensure mapmanager\nensure basic-gamemode\nsv_x 1\n");
}

// A resource its server.cfg cannot be made to start is no install the user may take as done.
TEST_F(CfxResourceTest, AServerCfgThatCannotTakeTheEnsureLineFailsTheInstall) {
  hosts_.ServeFile("/res.zip", ResourceZip("", "v1"));
  CatalogueItem item{.source = "curated",
                     .slug = "police",
                     .name = "Police",
                     .download_url = hosts_.Files().URL() + "/res.zip"};
  // Beyond what is read of a server.cfg.
  const std::string cfg = "ensure mapmanager\n" + std::string(5 << 20, '#') + "\n";
  WriteAll(In("server-data/server.cfg"), cfg);
  auto r = Cat().Install(Context::Background(), Server("fivem"), item);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with(
      "the resource is in place, but its ensure line could not be added to server.cfg: "))
      << r.error().What();
  EXPECT_EQ(ReadAll(In("server-data/server.cfg")), cfg);
}

TEST_F(CfxResourceTest, ReinstallReplacesAndABadArchiveLeavesTheResourceAsItWas) {
  hosts_.ServeFile("/res.zip", ResourceZip("", "v1"));
  CatalogueItem item{.source = "curated",
                     .slug = "police",
                     .name = "Police",
                     .download_url = hosts_.Files().URL() + "/res.zip"};
  ASSERT_TRUE(Cat().Install(Context::Background(), Server("redm"), item));
  WriteAll(In("server-data/resources/police/stale.lua"), "old");
  hosts_.ServeFile("/res.zip", ResourceZip("wrap/", "v2"));
  auto again = Cat().Install(Context::Background(), Server("redm"), item);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(again->plugin_type, "redm-resource");
  EXPECT_EQ(ReadAll(In("server-data/resources/police/client/main.lua")), "v2");
  EXPECT_FALSE(Exists(In("server-data/resources/police/stale.lua")));
  const std::string cfg = ReadAll(In("server-data/server.cfg"));
  EXPECT_EQ(cfg, "ensure mapmanager\nensure basic-gamemode\nensure police\nsv_x 1\n");

  for (const auto& bad : std::vector<std::string>{
           "not a zip at all",
           ZipBytes({{"p/fxmanifest.lua", "x"}, {"p/../../../evil.lua", "x"}})}) {
    hosts_.ServeFile("/res.zip", bad);
    auto broken = Cat().Install(Context::Background(), Server("redm"), item);
    ASSERT_FALSE(broken);
    EXPECT_EQ(ReadAll(In("server-data/resources/police/client/main.lua")), "v2");
    EXPECT_EQ(ReadAll(In("server-data/server.cfg")), cfg);
    EXPECT_FALSE(Exists(config_.Root() + "/evil.lua"));
  }
  // Nothing of the attempts is left beside the resources.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(In("server-data/resources"))) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"[system]", "police"}));
}

TEST_F(CfxResourceTest, GithubLinksFindAReleaseAssetOrTheDefaultBranch) {
  const std::string repo_page = hosts_.Files().URL() + "/owner/my-res.git";
  hosts_.ServeForumPost("7", "<p>Source: <a href=\"" + repo_page + "\">repo</a></p>");
  hosts_.ServeFile("/dl/my-res-1.2.ZIP", ResourceZip("my-res/", "asset"));
  hosts_.GitHub().Route(
      "GET /repos/owner/my-res/releases/latest",
      FakeResponse::Json(
          {{"zipball_url", "https://nowhere.test/zipball"},
           {"assets",
            {{{"name", "notes.txt"}, {"browser_download_url", "https://nowhere.test/n"}},
             {{"name", "my-res-1.2.ZIP"},
              {"browser_download_url", hosts_.Files().URL() + "/dl/my-res-1.2.ZIP"}}}}}));
  auto r = Cat().Install(Context::Background(), Server("fivem"), ForumItem("7", "my-res"));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(ReadAll(In("server-data/resources/my-res/client/main.lua")), "asset");

  // A published digest that does not match refuses the file.
  hosts_.GitHub().Route(
      "GET /repos/owner/my-res/releases/latest",
      FakeResponse::Json(
          {{"assets",
            {{{"name", "my-res-1.2.zip"},
              {"digest", "sha256:" + std::string(64, '0')},
              {"browser_download_url", hosts_.Files().URL() + "/dl/my-res-1.2.ZIP"}}}}}));
  hosts_.ServeForumPost("8", "<p>Source: <a href=\"" + repo_page + "\">repo</a></p>");
  auto tampered = Cat().Install(Context::Background(), Server("fivem"), ForumItem("8", "my-res"));
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(Is(tampered.error(), sources::ErrHashMismatch)) << tampered.error().What();

  // No release: the default branch's archive.
  hosts_.GitHub().Route("GET /repos/owner/my-res/releases/latest", FakeResponse{404, "{}", {}});
  hosts_.GitHub().Route("GET /repos/owner/my-res",
                        FakeResponse::Json({{"default_branch", "develop"}}));
  hosts_.ServeFile("/owner/my-res/zip/refs/heads/develop",
                   ResourceZip("my-res-develop/", "branch"));
  hosts_.ServeForumPost("9", "<p>Source: <a href=\"" + repo_page + "\">repo</a></p>");
  auto branch = Cat().Install(Context::Background(), Server("fivem"), ForumItem("9", "my-res"));
  ASSERT_TRUE(branch) << branch.error().What();
  EXPECT_EQ(ReadAll(In("server-data/resources/my-res/client/main.lua")), "branch");
  EXPECT_EQ(ReadAll(In("server-data/server.cfg")),
            "ensure mapmanager\nensure basic-gamemode\nensure my-res\nsv_x 1\n");
}

TEST_F(CfxResourceTest, PostsWithoutAUsableLinkFailWithTheFallback) {
  const std::string page = "https://forum.cfx.test/t/thing/5";
  const std::string fallback =
      "couldn't find a downloadable file (forum upload or GitHub link) in the release post; "
      "install it manually from " +
      page;
  struct Case {
    std::string what, cooked;
  };
  const std::vector<Case> cases = {
      {"no link", "<p>Just words.</p>"},
      {"an ftp zip beside a repository", "<a href=\"ftp://files.test/x.zip\">zip</a> <a href=\"" +
                                             hosts_.Files().URL() + "/o/r\">repo</a>"},
      {"a repository without any download",
       "<a href=\"" + hosts_.Files().URL() + "/o/gone\">r</a>"},
  };
  hosts_.GitHub().Route("GET /repos/o/gone/releases/latest", FakeResponse{404, "{}", {}});
  hosts_.GitHub().Route("GET /repos/o/gone", FakeResponse{404, "{}", {}});
  int id = 100;
  for (const auto& c : cases) {
    hosts_.ServeForumPost(std::to_string(++id), c.cooked);
    CatalogueItem item = ForumItem(std::to_string(id), "thing");
    item.website_url = page;
    auto r = Cat().Install(Context::Background(), Server("fivem"), item);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().What(), fallback) << c.what;
  }
  EXPECT_TRUE(hosts_.Files().Requests().empty());
  EXPECT_EQ(ReadAll(In("server-data/server.cfg")),
            "ensure mapmanager\nensure basic-gamemode\nsv_x 1\n");
}

TEST_F(CfxResourceTest, ImportedServerUsesItsRecordsFolderAndServerCfg) {
  fs::remove_all(In("server-data"));
  fs::create_directories(In("game/data/resources"));
  WriteAll(In("game/data/server.cfg"), "ensure chat\n");
  WriteAll((fs::create_directories(In("game/bin")), In("game/bin/FXServer.exe")), "");
  auto imported = local::InspectFXImport("fivem", root_, "");
  ASSERT_TRUE(imported.OK) << imported.Error;
  ASSERT_TRUE(local::PrepareFXImport(imported));
  hosts_.ServeFile("/res.zip", ResourceZip("", "imported"));
  CatalogueItem item{
      .source = "curated", .slug = "police", .download_url = hosts_.Files().URL() + "/res.zip"};
  auto r = Cat().Install(Context::Background(), Server("fivem"), item);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(ReadAll(In("game/data/resources/police/client/main.lua")), "imported");
  EXPECT_EQ(ReadAll(In("game/data/server.cfg")), "ensure chat\nensure police\n");
  api::InstalledPluginInfo rec;
  rec.file_path = r->file_path;
  rec.plugin_type = r->plugin_type;
  ASSERT_TRUE(Cat().Uninstall(Server("fivem"), rec));
  EXPECT_EQ(ReadAll(In("game/data/server.cfg")), "ensure chat\n");
  EXPECT_FALSE(Exists(In("game/data/resources/police")));
}

}  // namespace
}  // namespace kv::catalogue
