#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalogue_fixture.h"
#include "local/fx.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kv::testing::FakeResponse;

// A record as it reaches the catalogue: decoded from the account's reply, which normalises the
// slug's case and blanks.
api::Server server(const std::string& slug, const std::string& type = "",
                   const std::string& version = "") {
  api::Server s;
  EXPECT_TRUE(api::FromJson(
      base::Json{{"game_slug", slug}, {"server_type", type}, {"game_version", version}}, s));
  return s;
}

TEST(CatalogueRulesTest, LoaderMapping) {
  struct Case {
    std::string type, version, loader;
  };
  const std::vector<Case> cases = {
      {"paper", "", "paper"},
      {"PaperMC", "1.21.4", "paper"},
      {" Forge ", "", "forge"},
      {"fabric", "", "fabric"},
      {"NeoForge", "", "neoforge"},
      {"", "Fabric", "fabric"},
      {"  ", " PAPER ", "paper"},
      {"vanilla", "", ""},
      {"purpur", "", ""},
      {"spigot", "", ""},
      {"", "", ""},
      {"", "1.21.4", ""},
      {"vanilla", "fabric", ""},  // the type is not blank, so it decides
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minecraftLoader(server("minecraft", c.type, c.version)), c.loader)
        << c.type << "/" << c.version;
  }
}

TEST(CatalogueRulesTest, SupportedGamesAndTheirTexts) {
  struct Case {
    api::Server s;
    bool supported;
  };
  const std::vector<Case> cases = {
      {server("minecraft", "paper"), true},
      {server("Minecraft", "fabric"), true},
      {server("minecraft", "vanilla"), false},
      {server("minecraft"), false},
      {server("minecraft", "purpur"), false},
      {server("rust"), true},
      {server("RUST"), true},
      {server("fivem"), true},
      {server("RedM"), true},
      {server("Valheim"), true},
      {server("palworld"), true},
      {server("ark_ascended"), true},
      {server("terraria"), true},
      {server("satisfactory"), true},
      {server("ark"), false},
      {server("minecraft_bedrock"), false},
      {server("cs2"), false},
      {server(""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Supported(c.s), c.supported) << c.s.game_slug << "/" << c.s.server_type;
  }
  EXPECT_EQ(UnsupportedMessage(server("MINECRAFT", "vanilla")),
            "Plugins/mods require Paper, Forge, NeoForge or Fabric. Vanilla Minecraft does not "
            "support this catalogue.");
  EXPECT_EQ(UnsupportedMessage(server("cs2")),
            "Plugins are not available for this game type in the CLI yet.");
  EXPECT_TRUE(isCfxGame("FiveM"));
  EXPECT_TRUE(isCfxGame("redm"));
  EXPECT_FALSE(isCfxGame("fivem2"));
  EXPECT_FALSE(isCfxGame(""));
}

class CatalogueCallsTest : public testing::CatalogueTest {};

TEST_F(CatalogueCallsTest, SearchOfGamesWithoutACatalogue) {
  auto vanilla = Cat().Search(Context::Background(), "x", 5, Server("minecraft", "vanilla"));
  ASSERT_FALSE(vanilla);
  EXPECT_EQ(vanilla.error().What(), UnsupportedMessage(Server("minecraft")));
  auto cs2 = Cat().Search(Context::Background(), "x", 5, Server("cs2"));
  ASSERT_FALSE(cs2);
  EXPECT_EQ(cs2.error().What(), "Plugins are not available for this game type in the CLI yet.");
  auto paged = Cat().SearchPaged(Context::Background(), "", "", "", 0, Server("cs2"), 10);
  ASSERT_FALSE(paged);
  // Other games have one page: a later one is empty without asking anyone.
  auto later = Cat().SearchPaged(Context::Background(), "x", "", "", 30, Server("rust"), 30);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->items.empty());
  EXPECT_FALSE(later->more);
  EXPECT_EQ(later->notice, "");
  EXPECT_TRUE(hosts_.UMod().Requests().empty());
}

TEST_F(CatalogueCallsTest, InstallChecksBeforeAnythingIsFetched) {
  CatalogueItem umod{.source = "umod", .slug = "x", .download_url = hosts_.Files().URL() + "/x"};
  struct Case {
    std::string what;
    api::Server s;
    CatalogueItem item;
    std::string error;
  };
  api::Server blank = Server("rust");
  blank.path = "   ";
  api::Server missing = Server("rust");
  missing.path = root_ + "/nowhere";
  api::Server file = Server("rust");
  file.path = root_ + "/file";
  kv::testing::WriteAll(file.path, "x");
  const std::vector<Case> cases = {
      {"blank path", blank, umod, "server path is empty"},
      {"missing folder", missing, umod, "server path is not available on this machine: "},
      {"a file", file, umod, "server path is not available on this machine: "},
      {"uMod elsewhere", Server("valheim"), umod, "uMod plugins are only for Rust"},
      {"Modrinth without a loader",
       Server("minecraft", "vanilla"),
       {.source = "Modrinth", .external_id = "p"},
       "cannot resolve Minecraft loader for this server"},
      {"curated elsewhere",
       Server("rust"),
       {.source = "curated"},
       "curated resources are not available for rust"},
      {"forum elsewhere",
       Server("Valheim"),
       {.source = "cfxforum"},
       "cfx.re resources are not available for Valheim"},
      {"paid forum entry",
       Server("fivem"),
       {.source = "cfxforum",
        .is_paid = true,
        .install_unavailable_reason =
            "Paid resource. Purchase and download it from its cfx.re forum page."},
       "Paid resource. Purchase and download it from its cfx.re forum page."},
      {"unknown source",
       Server("rust"),
       {.source = "nexus"},
       "unsupported plugin source \"nexus\""},
      {"odd source",
       Server("rust"),
       {.source = "a\"b\n"},
       "unsupported plugin source \"a\\\"b\\n\""},
      {"no address", Server("rust"), {.source = "umod", .slug = "x"}, "plugin has no download URL"},
  };
  for (const auto& c : cases) {
    auto r = Cat().Install(Context::Background(), c.s, c.item);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().What().starts_with(c.error)) << c.what << ": " << r.error().What();
  }
  EXPECT_TRUE(hosts_.Files().Requests().empty());
  EXPECT_TRUE(hosts_.Modrinth().Requests().empty());
  EXPECT_EQ(Tree(), std::vector<std::string>{"file"});
}

TEST_F(CatalogueCallsTest, UninstallStaysInsideTheServerFolder) {
  const std::string outside = config_.Root() + "/other/x.jar";
  kv::testing::WriteAll((fs::create_directories(config_.Root() + "/other"), outside), "keep");
  fs::create_directories(In("plugins"));
  kv::testing::WriteAll(In("plugins/a.jar"), "a");
  struct Case {
    std::string file_path;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"../other/x.jar", "plugin path escapes server root"},
                                         {".", "plugin path escapes server root"},
                                         {"plugins/..", "plugin path escapes server root"},
                                         {"C:/other/x.jar", "plugin path escapes server root"}}) {
    api::InstalledPluginInfo p;
    p.file_path = c.file_path;
    p.plugin_type = "paper-plugin";
    auto st = Cat().Uninstall(Server("minecraft", "paper"), p);
    ASSERT_FALSE(st) << c.file_path;
    EXPECT_EQ(st.error().What(), c.error);
  }
  EXPECT_EQ(kv::testing::ReadAll(outside), "keep");

  if (!kv::testing::CanMakeSymlinks()) GTEST_SKIP() << "this system plants no symbolic links";
  if (!kv::testing::CanMakeSymlinks()) GTEST_SKIP() << "this system plants no symbolic links";
  // A link inside leading out is removed itself, never what it leads to.
  fs::create_directory_symlink(config_.Root() + "/other", In("plugins/linked"));
  api::InstalledPluginInfo through;
  through.file_path = "plugins/linked/x.jar";
  through.plugin_type = "paper-plugin";
  EXPECT_TRUE(Cat().Uninstall(Server("minecraft", "paper"), through));
  EXPECT_EQ(kv::testing::ReadAll(outside), "keep");
  api::InstalledPluginInfo link;
  link.file_path = "plugins/linked";
  link.plugin_type = "paper-plugin";
  EXPECT_TRUE(Cat().Uninstall(Server("minecraft", "paper"), link));
  EXPECT_FALSE(Exists(In("plugins/linked")));
  EXPECT_EQ(kv::testing::ReadAll(outside), "keep");

  // Nothing to do: an empty path, an empty server folder, a file already gone.
  api::InstalledPluginInfo none;
  none.plugin_type = "fivem-resource";
  EXPECT_TRUE(Cat().Uninstall(Server("fivem"), none));
  api::Server nowhere = Server("minecraft");
  nowhere.path = " ";
  api::InstalledPluginInfo a;
  a.file_path = "plugins/a.jar";
  EXPECT_TRUE(Cat().Uninstall(nowhere, a));
  EXPECT_TRUE(Exists(In("plugins/a.jar")));
  EXPECT_TRUE(Cat().Uninstall(Server("minecraft"), a));
  EXPECT_FALSE(Exists(In("plugins/a.jar")));
  EXPECT_TRUE(Cat().Uninstall(Server("minecraft"), a)) << "already gone";
}

// A FiveM or RedM resource leaves the folder its installer used: server-data/resources for an
// installed server, the data folder of an imported one, else the server's own resources.
TEST_F(CatalogueCallsTest, UninstallRemovesTheResourceFolderItWasInstalledTo) {
  api::InstalledPluginInfo police;
  police.file_path = "resources/police";
  police.plugin_type = "fivem-resource";

  fs::create_directories(In("server-data/resources/police/client"));
  fs::create_directories(In("server-data/resources/policejob"));
  kv::testing::WriteAll(In("server-data/resources/police/fxmanifest.lua"), "m");
  EXPECT_TRUE(Cat().Uninstall(Server("fivem"), police));
  EXPECT_FALSE(Exists(In("server-data/resources/police")));
  EXPECT_TRUE(Exists(In("server-data/resources/policejob")));

  // Recorded under the server's own resources folder: that one goes.
  fs::remove_all(In("server-data"));
  fs::create_directories(In("resources/police"));
  police.plugin_type = "redm-resource";
  EXPECT_TRUE(Cat().Uninstall(Server("redm"), police));
  EXPECT_FALSE(Exists(In("resources/police")));

  // An imported server keeps its resources in the data folder its import record names.
  fs::remove_all(In("server-data"));
  kv::testing::WriteAll(
      (fs::create_directories(In("game/data/resources/police")), In("game/data/server.cfg")),
      "ensure police\n");
  kv::testing::WriteAll((fs::create_directories(In("game/bin")), In("game/bin/FXServer.exe")), "");
  auto imported = local::InspectFXImport("fivem", root_, "");
  ASSERT_TRUE(imported.OK) << imported.Error;
  ASSERT_TRUE(local::PrepareFXImport(imported));
  police.plugin_type = "fivem-resource";
  EXPECT_TRUE(Cat().Uninstall(Server("fivem"), police));
  EXPECT_FALSE(Exists(In("game/data/resources/police")));
  EXPECT_TRUE(Exists(In("game/data/server.cfg")));

  // Another type leaves the resources folder alone.
  fs::create_directories(In("server-data/resources/police"));
  api::InstalledPluginInfo other = police;
  other.file_path = "mods/police";
  other.plugin_type = "paper-plugin";
  EXPECT_TRUE(Cat().Uninstall(Server("fivem"), other));
  EXPECT_TRUE(Exists(In("server-data/resources/police")));
}

}  // namespace
}  // namespace kv::catalogue
