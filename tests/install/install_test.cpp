#include "install/install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "install/detail/tables.h"
#include "install_fixture.h"
#include "platform/paths.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using kv::testing::WriteAll;

api::Game game(const std::string& slug, const std::string& name) {
  api::Game g;
  g.slug = slug;
  g.name = name;
  return g;
}

class InstallEntryTest : public testing::InstallTest {
 protected:
  kv::Result<InstallResult> Run(const std::string& slug, const std::string& path, int port,
                                const std::string& name = "Game") {
    Options o;
    o.name = "My Server";
    o.game = game(slug, name);
    o.path = path;
    o.port = port;
    return Installer{}.Install(Context::Background(), {}, o);
  }
};

TEST_F(InstallEntryTest, PortMustBeAPortExceptForDiscordBots) {
  for (int port : {0, -1, 65536}) {
    for (const char* slug : {"minecraft", "factorio", "cs2", "nonsense"}) {
      auto r = Run(slug, Dir("p"), port);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What(), "port must be between 1 and 65535") << slug << " " << port;
    }
  }
  EXPECT_FALSE(Exists(Dir("p")));
  // A Discord bot needs no port; it then fails only because no bot installer was handed in.
  auto r = Run("DiscordBot", Dir("bot"), 0, "Discord Bot");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "Discord bots can't be installed by this installer");
  EXPECT_TRUE(fs::is_directory(Dir("bot")));
}

TEST_F(InstallEntryTest, PathChecks) {
  auto r = Run("minecraft", "", 25565);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "installation path is required");

  for (const char* root : {"/", "//", "/.", "/tmp/.."}) {
    r = Run("minecraft", root, 25565);
    ASSERT_FALSE(r.has_value()) << root;
    EXPECT_EQ(r.error().What(), "choose a sub-folder, not a drive root") << root;
  }

  // A relative path is made absolute against the working folder.
  auto old = fs::current_path();
  fs::current_path(config_.Root());
  r = Run("factorio", "servers/one", 34197);
  fs::current_path(old);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_directory(Dir("servers/one")));
}

TEST_F(InstallEntryTest, FiveMNeedsAPlainPath) {
  std::string accented = testing::InFolder(Dir("Zoë"), "fx");
  auto r = Run("fivem", accented, 30120, "FiveM");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(),
            "FiveM/RedM (txAdmin) cannot run in this folder because its path is not plain ASCII:\n"
            "  " +
                accented +
                "\n"
                "Accents and other non-English characters in the account name are not supported. "
                "Use a folder such as C:\\Kestrova Servers; Kestrova suggests one automatically.");
  EXPECT_FALSE(Exists(accented));

  // The same path is fine for Minecraft (which fails later, on its loader).
  Options o;
  o.game = game("minecraft", "Minecraft");
  o.path = accented;
  o.port = 25565;
  o.minecraft_loader = "quilt";
  auto mc = Installer{}.Install(Context::Background(), {}, o);
  ASSERT_FALSE(mc.has_value());
  EXPECT_EQ(mc.error().What(), "minecraft loader \"quilt\" is not implemented in the CLI yet");
  EXPECT_TRUE(fs::is_directory(platform::PathFromUTF8(accented)));
}

TEST_F(InstallEntryTest, DispatchUsesTheLowerCasedUntrimmedSlug) {
  Options o;
  o.game = game("Minecraft", "Minecraft");
  o.path = Dir("mc");
  o.port = 25565;
  o.minecraft_loader = "quilt";
  auto r = Installer{}.Install(Context::Background(), {}, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "minecraft loader \"quilt\" is not implemented in the CLI yet");

  o.game = game(" minecraft", "Minecraft");
  r = Installer{}.Install(Context::Background(), {}, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "installer for Minecraft is not available in the CLI yet");

  r = Run("factorio", Dir("factorio"), 34197);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(),
            "Factorio's free headless server is published for Linux; Windows and macOS require a "
            "user-owned game installation");
  EXPECT_TRUE(fs::is_directory(Dir("factorio")));  // the folder comes before the dispatch

  // A modpack request goes to the modpack installer, which refuses a pack it cannot look up.
  o.game = game("minecraft", "Minecraft");
  o.modpack = ModpackItem{.source = "modrinth", .name = "Better MC"};
  r = Installer{}.Install(Context::Background(), {}, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "this modpack has no Modrinth id or slug");
}

TEST(SupportsTest, OnlyGamesWithAnInstaller) {
  EXPECT_TRUE(Supports("minecraft"));
  EXPECT_TRUE(Supports("MINECRAFT"));
  EXPECT_TRUE(Supports("factorio"));
  for (const char* slug : {"rust", "CS16", "7daystodie", "gmod", "fivem", "RedM",
                           "minecraft_bedrock", "Terraria", "hytale", "webserver"}) {
    EXPECT_TRUE(Supports(slug)) << slug;
  }
  EXPECT_FALSE(Supports(" minecraft"));
  EXPECT_FALSE(Supports("unknown"));
}

TEST_F(InstallEntryTest, UniqueDirPath) {
  std::string mc = Dir("srv/mc");
  EXPECT_EQ(UniqueDirPath(mc + "/"), mc);  // missing: itself, trailing separators trimmed
  fs::create_directories(mc);
  EXPECT_EQ(UniqueDirPath(mc + "//"), mc + "-2");
  fs::create_directories(mc + "-2");
  WriteAll(mc + "-3", "a file counts too");
  EXPECT_EQ(UniqueDirPath(mc), mc + "-4");
  EXPECT_EQ(UniqueDirPath(""), "");
  EXPECT_EQ(UniqueDirPath("///"), "");
}

TEST_F(InstallEntryTest, PathOccupied) {
  std::string d = Dir("occ");
  EXPECT_FALSE(PathOccupied(d));  // missing
  fs::create_directories(d);
  EXPECT_FALSE(PathOccupied(d));  // empty folder
  WriteAll(d + "/.hidden", "");
  EXPECT_TRUE(PathOccupied(d));
  EXPECT_TRUE(PathOccupied(d + "/.hidden"));  // a file
}

TEST_F(InstallEntryTest, DefaultPaths) {
  const std::string base = testing::InFolder(config_.Home(), "Kestrova Servers");
  EXPECT_EQ(DefaultInstallBase("minecraft"), base);
  EXPECT_EQ(DefaultInstallBase("fivem"), base);  // the home path is plain
  EXPECT_EQ(DefaultPathForGame("My Server #1", "minecraft"), testing::InFolder(base, "my-server-1"));
  EXPECT_EQ(DefaultPathForGame("!!!", "cs2"), testing::InFolder(base, "server"));
  EXPECT_EQ(UniquePathForGame("Mc", "minecraft"), testing::InFolder(base, "mc"));
  fs::create_directories(platform::PathFromUTF8(testing::InFolder(base, "mc")));
  EXPECT_EQ(UniquePathForGame("Mc", "minecraft"), testing::InFolder(base, "mc-2"));
}

TEST(TablesTest, ClientOnlyModsAndWebFrameworks) {
  const auto& mods = detail::clientOnlyMods();
  EXPECT_EQ(mods.size(), 69u);
  for (const char* m : {"oculus", "sodium", "jei", "cit_reforged", "emi_loot", "sdrp"}) {
    EXPECT_TRUE(mods.contains(m)) << m;
  }
  EXPECT_FALSE(mods.contains("create"));
  EXPECT_EQ(detail::webFrameworkNames(),
            (std::map<std::string, std::string, std::less<>>{{"php", "PHP"},
                                                             {"nodejs", "Node.js"},
                                                             {"codeigniter", "CodeIgniter"},
                                                             {"laravel", "Laravel"},
                                                             {"express", "Express"},
                                                             {"nextjs", "Next.js"},
                                                             {"react", "React (Vite)"},
                                                             {"vue", "Vue (Vite)"},
                                                             {"svelte", "Svelte (Vite)"}}));
}

}  // namespace
}  // namespace kv::install
