#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue_fixture.h"
#include "sources/http.h"

namespace kv::catalogue {
namespace {

using base::Json;
using kv::testing::FakeResponse;

class UModCatalogueTest : public testing::CatalogueTest {};

// A Rust server finds a plugin on uMod, installs it into server/oxide/plugins and removes it.
TEST_F(UModCatalogueTest, RustPluginFromSearchToUninstall) {
  const std::string code = "namespace Oxide.Plugins { class BetterChat {} }";
  const std::string url = hosts_.ServeFile("/plugins/BetterChat.cs", code);
  hosts_.UMod().Route(
      "GET /plugins/search.json",
      FakeResponse::Json({{"data",
                           {{{"slug", 17}, {"name", "Numeric slug"}, {"download_url", url}},
                            {{"slug", "no-download"}, {"name", "No download"}},
                            {{"slug", "better-chat"},
                             {"name", "Better Chat"},
                             {"title", "Better Chat Title"},
                             {"download_url", url},
                             {"description", "Chat formatting"},
                             {"icon_url", "https://umod.test/icon.png"},
                             {"author", "LaserHydra"},
                             {"downloads", "120"},
                             {"latest_release_version", "5.2.14"},
                             {"url", ""}},
                            {{"slug", "untitled"},
                             {"name", ""},
                             {"title", "By Title"},
                             {"download_url", url},
                             {"downloads", 7.9},
                             {"url", "https://umod.test/plugins/untitled"}},
                            {{"slug", "third"}, {"name", "Third"}, {"download_url", url}}}}}));
  const auto rust = Server("rust");
  auto found = Cat().Search(Context::Background(), "  chat ", 2, rust);
  ASSERT_TRUE(found) << found.error().What();
  ASSERT_EQ(found->size(), 2u) << "skipped entries do not count; the limit does";
  const CatalogueItem& chat = (*found)[0];
  EXPECT_EQ(chat.source, "umod");
  EXPECT_EQ(chat.external_id, "better-chat");
  EXPECT_EQ(chat.name, "Better Chat");
  EXPECT_EQ(chat.downloads, 120);
  EXPECT_EQ(chat.version, "5.2.14");
  EXPECT_EQ(chat.file_name, "Better Chat.cs");
  EXPECT_EQ(chat.content_type, "plugin");
  EXPECT_EQ(chat.website_url, hosts_.UMod().URL() + "/plugins/better-chat");
  EXPECT_EQ((*found)[1].name, "By Title");
  EXPECT_EQ((*found)[1].downloads, 7);
  EXPECT_EQ((*found)[1].website_url, "https://umod.test/plugins/untitled");
  auto req = hosts_.UMod().Requests().back();
  EXPECT_EQ(req.Query("games[]"), "rust");
  EXPECT_EQ(req.Query("page"), "1");
  EXPECT_EQ(req.Query("sort"), "downloads");
  EXPECT_EQ(req.Query("sortdir"), "desc");
  EXPECT_EQ(req.Query("query"), "chat");

  auto installed = Cat().Install(Context::Background(), rust, chat);
  ASSERT_TRUE(installed) << installed.error().What();
  EXPECT_EQ(installed->file_path, "server/oxide/plugins/Better Chat.cs");
  EXPECT_EQ(installed->plugin_type, "umod-rust-plugin");
  EXPECT_EQ(installed->version, "5.2.14");
  EXPECT_EQ(kv::testing::ReadAll(In("server/oxide/plugins/Better Chat.cs")), code);

  api::InstalledPluginInfo record;
  record.file_path = installed->file_path;
  record.plugin_type = installed->plugin_type;
  ASSERT_TRUE(Cat().Uninstall(rust, record));
  EXPECT_FALSE(Exists(In("server/oxide/plugins/Better Chat.cs")));
  EXPECT_TRUE(Exists(In("server/oxide/plugins")));

  // A blank query is not sent; a missing name and slug fall back to "plugin.jar".
  ASSERT_TRUE(Cat().Search(Context::Background(), "  ", 5, rust));
  EXPECT_EQ(hosts_.UMod().Requests().back().raw_query.find("query"), std::string::npos);
  auto nameless = Cat().Install(Context::Background(), rust,
                                {.source = "umod", .slug = " ", .download_url = url});
  ASSERT_TRUE(nameless) << nameless.error().What();
  EXPECT_EQ(nameless->file_path, "server/oxide/plugins/plugin.jar");
}

TEST_F(UModCatalogueTest, FailuresAndOddFileNames) {
  const auto rust = Server("rust");
  hosts_.UMod().Route("GET /plugins/search.json", FakeResponse{502, "", {}});
  auto down = Cat().Search(Context::Background(), "x", 5, rust);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().What().ends_with("returned 502 Bad Gateway")) << down.error().What();
  hosts_.UMod().Route("GET /plugins/search.json", FakeResponse::Json({{"data", "many"}}));
  EXPECT_FALSE(Cat().Search(Context::Background(), "x", 5, rust));

  // A name that would climb out is made one file name.
  const std::string url = hosts_.ServeFile("/x.cs", "x");
  auto odd =
      Cat().Install(Context::Background(), rust,
                    {.source = "umod", .download_url = url, .file_name = "../../../evil.cs"});
  ASSERT_TRUE(odd) << odd.error().What();
  EXPECT_EQ(odd->file_path, "server/oxide/plugins/.._.._.._evil.cs");
  EXPECT_FALSE(Exists(config_.Root() + "/evil.cs"));

  // A plain-http address elsewhere than this machine is refused.
  auto plain =
      Cat().Install(Context::Background(), rust,
                    {.source = "umod", .slug = "x", .download_url = "http://umod.test/x.cs"});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(Is(plain.error(), sources::ErrAddressRefused)) << plain.error().What();

  // A 404 leaves nothing behind.
  auto missing = Cat().Install(
      Context::Background(), rust,
      {.source = "umod", .slug = "gone", .download_url = hosts_.Files().URL() + "/gone.cs"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "download returned 404 Not Found");
  EXPECT_EQ(Tree(), (std::vector<std::string>{"server", "server/oxide", "server/oxide/plugins",
                                              "server/oxide/plugins/.._.._.._evil.cs"}));

  if (!kv::testing::CanMakeSymlinks()) GTEST_SKIP() << "this system plants no symbolic links";
  // A plugins folder that is a link out of the server folder is not written through.
  const std::string outside = config_.Root() + "/outside";
  std::filesystem::create_directories(outside);
  std::filesystem::remove_all(In("server/oxide/plugins"));
  std::filesystem::create_directory_symlink(outside, In("server/oxide/plugins"));
  auto linked = Cat().Install(Context::Background(), rust,
                              {.source = "umod", .slug = "x", .download_url = url});
  EXPECT_FALSE(linked);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

}  // namespace
}  // namespace kv::catalogue
