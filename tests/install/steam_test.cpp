#include "install/steam.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "install/detail/files.h"
#include "install/install.h"
#include "install_fixture.h"
#include "platform/paths.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using kv::testing::WriteAll;

TEST(SteamGamesTest, TableEntries) {
  struct Row {
    const char* slug;
    const char* name;
    int app_id;
    const char* exe_win;
    const char* exe_linux;
  };
  const Row rows[] = {
      {"cs2", "Counter-Strike 2", 730, "game\\bin\\win64\\cs2.exe", "game/bin/linuxsteamrt64/cs2"},
      {"valheim", "Valheim", 896660, "valheim_server.exe", "valheim_server.x86_64"},
      {"rust", "Rust", 258550, "RustDedicated.exe", "RustDedicated"},
      {"cs16", "Counter-Strike 1.6", 90, "hlds.exe", "hlds_run"},
      {"satisfactory", "Satisfactory", 1690800, "FactoryServer.exe", "FactoryServer.sh"},
      {"palworld", "Palworld", 2394010, "Pal\\Binaries\\Win64\\PalServer-Win64-Shipping-Cmd.exe",
       "PalServer.sh"},
      {"ark", "ARK: Survival Evolved", 376030,
       "ShooterGame\\Binaries\\Win64\\ShooterGameServer.exe",
       "ShooterGame/Binaries/Linux/ShooterGameServer"},
      {"ark_ascended", "ARK: Survival Ascended", 2430930,
       "ShooterGame\\Binaries\\Win64\\ArkAscendedServer.exe",
       "ShooterGame/Binaries/Win64/ArkAscendedServer.exe"},
      {"7daystodie", "7 Days to Die", 294420, "7DaysToDieServer.exe", "7DaysToDieServer.x86_64"},
      {"projectzomboid", "Project Zomboid", 380870, "StartServer64.bat", "start-server.sh"},
      {"gmod", "Garry's Mod", 4020, "srcds.exe", "srcds_run"},
  };
  ASSERT_EQ(steamGames().size(), std::size(rows));
  for (const auto& r : rows) {
    auto it = steamGames().find(r.slug);
    ASSERT_NE(it, steamGames().end()) << r.slug;
    EXPECT_EQ(it->second.name, r.name);
    EXPECT_EQ(it->second.app_id, r.app_id) << r.slug;
    EXPECT_EQ(it->second.exe_win, r.exe_win) << r.slug;
    EXPECT_EQ(it->second.exe_linux, r.exe_linux) << r.slug;
    EXPECT_EQ(it->second.ScriptExe(true), r.exe_win) << r.slug;
    EXPECT_EQ(it->second.ScriptExe(false), r.exe_linux) << r.slug;
    EXPECT_EQ(it->second.exe_mac,
              std::string(r.slug) == "projectzomboid" ? "StartServer.command" : "");
    const std::vector<std::string> conf = std::string(r.slug) == "cs16"
                                              ? std::vector<std::string>{"mod", "cstrike"}
                                              : std::vector<std::string>{};
    EXPECT_EQ(it->second.app_set_conf, conf);
  }
}

TEST(SteamGamesTest, DefaultLaunchArguments) {
  struct Row {
    const char* slug;
    int port;
    const char* args;
  };
  const Row rows[] = {
      {"cs2", 0,
       "-dedicated -console -usercon +game_type 0 +game_mode 1 +map de_dust2 -port 27015"},
      {"cs2", 27020,
       "-dedicated -console -usercon +game_type 0 +game_mode 1 +map de_dust2 -port 27020"},
      {"valheim", -5,
       "-nographics -batchmode -name \"Valheim Server\" -port 2456 -world \"Dedicated\" "
       "-password \"swapthis\" -public 1"},
      {"rust", 0,
       "-batchmode -nographics +server.ip 0.0.0.0 +server.port 28015 +server.maxplayers 50 "
       "+server.hostname \"My Rust Server\" +server.identity \"server1\" +rcon.port 28016 "
       "+rcon.password \"swapthis\" +rcon.web 1 +server.queryport 28017"},
      {"cs16", 27016,
       "-console -game cstrike +ip 0.0.0.0 +maxplayers 32 +map de_dust2 +port 27016"},
      {"satisfactory", 7777, "-log -unattended"},
      {"satisfactory", 0, "-log -unattended"},
      {"satisfactory", 7778, "-log -unattended -Port=7778"},
      {"palworld", 0,
       "Pal -port=8211 -useperfthreads -NoAsyncLoadingThread -UseMultithreadForDS -log -stdout"},
      {"ark", 0,
       "\"TheIsland?listen?SessionName=ARK Server?Port=7777?MaxPlayers=20\" -server -log"},
      {"ark_ascended", 7780,
       "\"TheIsland_WP?listen?SessionName=ARK Ascended Server?Port=7780?MaxPlayers=20\" -server "
       "-log"},
      {"7daystodie", 26900, "-quit -batchmode -nographics -dedicated -configfile=serverconfig.xml"},
      {"projectzomboid", 16261, "-cachedir=../data -servername kestrova"},
      {"gmod", 0,
       "-game garrysmod -console -condebug -port 27015 +maxplayers 16 +gamemode sandbox +map "
       "gm_construct +exec server.cfg"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(steamGames().at(r.slug).args(r.port, Settings{}.default_game_password), r.args)
        << r.slug << " " << r.port;
  }
}

TEST(SteamGamesTest, GamePasswordIsASetting) {
  EXPECT_EQ(Settings{}.default_game_password, "swapthis");
  EXPECT_NE(steamGames().at("rust").args(28015, "hunter2").find("+rcon.password \"hunter2\""),
            std::string::npos);
  EXPECT_NE(steamGames().at("valheim").args(2456, "hunter2").find("-password \"hunter2\""),
            std::string::npos);
}

TEST(SteamGamesTest, SlugTests) {
  EXPECT_TRUE(IsSteamGame(" CS2 "));
  EXPECT_TRUE(IsSteamGame("gmod"));
  EXPECT_FALSE(IsSteamGame("cs2 x"));
  EXPECT_FALSE(IsSteamGame("minecraft"));
  EXPECT_TRUE(RequiresPlainASCIIPath(" FiveM"));
  EXPECT_TRUE(RequiresPlainASCIIPath("redm"));
  EXPECT_FALSE(RequiresPlainASCIIPath("minecraft"));
}

class CreatePathTest : public testing::InstallTest {
 protected:
  std::string Home() const { return config_.Home(); }
};

TEST_F(CreatePathTest, AutomaticFiveMFolderIsPlainAndFree) {
  const std::string base = testing::InFolder(Home(), "Kestrova Servers");
  auto p = ResolveCreatePath("fivem", Home() + "/Zoë servers/x", true);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, testing::InFolder(base, "fivem-server"));

  fs::create_directories(testing::InFolder(base, "fivem-server"));
  p = ResolveCreatePath("FiveM", "", true);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, testing::InFolder(base, "fivem-server-2"));

  p = ResolveCreatePath("redm", "", true);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, testing::InFolder(base, "redm-server"));

  // A plain automatic path, or any path the user chose, stays as it is.
  p = ResolveCreatePath("fivem", Home() + "/fx", true);
  EXPECT_EQ(*p, Home() + "/fx");
  p = ResolveCreatePath("fivem", Home() + "/Zoë", false);
  EXPECT_EQ(*p, Home() + "/Zoë");
}

TEST_F(CreatePathTest, OtherGamesKeepTheirPath) {
  auto p = ResolveCreatePath("valheim", "", true);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "");
  p = ResolveCreatePath("valheim", "rel/dir", true);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, testing::InFolder(platform::UTF8Of(fs::current_path()), "rel/dir"));
  p = ResolveCreatePath("minecraft", Home() + "/Zoë", true);
  EXPECT_EQ(*p, Home() + "/Zoë");
}

TEST_F(CreatePathTest, NonPlainHomeMovesPlainPathGamesToTheSystemDrive) {
  KV_SKIP_ON_WINDOWS();
  std::string home = Dir("Zoë");
  fs::create_directories(home);
  kv::testing::ScopedEnv home_env("HOME", home);
  home_env.Set("USERPROFILE", home);
  EXPECT_EQ(DefaultInstallBase("minecraft"), home + "/Kestrova Servers");
  auto p = ResolveCreatePath("redm", "", true);
  if (platform::CanCreateIn("/")) {
    EXPECT_EQ(DefaultInstallBase("fivem"), "/Kestrova Servers");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, "/Kestrova Servers/redm-server");
  } else {
    // A system drive the user cannot write is never suggested: the refusal says why at once.
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().What().starts_with("FiveM/RedM servers need a folder whose path"));
  }
}

TEST_F(CreatePathTest, ThePlainFolderMustBeOneTheUserCanCreateFoldersIn) {
  std::string writable = Dir("drive");
  fs::create_directories(writable);
  EXPECT_EQ(detail::plainInstallBase(writable), testing::InFolder(writable, "Kestrova Servers"));
  WriteAll(Dir("file"), "not a folder");
  for (const auto& root : {Dir("file"), Dir("missing"), Dir("Zoë")}) {
    fs::create_directories(Dir("Zoë"));
    auto base = detail::plainInstallBase(root);
    ASSERT_FALSE(base.has_value()) << root;
    EXPECT_EQ(base.error().What(),
              "FiveM/RedM servers need a folder whose path is plain ASCII, and none can be "
              "suggested here: the home folder's path is not plain ASCII and " +
                  root +
                  " cannot be written. Choose a folder whose path has only plain ASCII "
                  "characters.");
  }
}

TEST_F(CreatePathTest, SteamPaths) {
  KV_SKIP_ON_WINDOWS();
  EXPECT_EQ(SteamPathFor(""), "");
  EXPECT_EQ(SteamPathFor("/no/such/plain/folder"), "/no/such/plain/folder");
  // No short names on this system: a non-plain path stays unchanged.
  std::string accented = Dir("Zoë");
  fs::create_directories(accented);
  EXPECT_EQ(SteamPathFor(accented), accented);

  EXPECT_TRUE(SteamPathWillWork(""));
  EXPECT_TRUE(SteamPathWillWork("/no/such/plain/folder"));
  std::string plain = Dir("Servers");
  fs::create_directories(plain);
  EXPECT_TRUE(SteamPathWillWork(plain + "/Café/new"));  // nearest existing folder is plain
  EXPECT_FALSE(SteamPathWillWork(accented + "/new"));
  EXPECT_FALSE(SteamPathWillWork(accented));
  // A file on the way is skipped: the folder holding it decides.
  kv::testing::WriteAll(plain + "/é", "");
  EXPECT_TRUE(SteamPathWillWork(plain + "/é/x"));
}

}  // namespace
}  // namespace kv::install
