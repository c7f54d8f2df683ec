#include "games/catalogue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "games/installers.h"
#include "games/loaders.h"
#include "games/steam.h"

namespace kv::games {
namespace {

TEST(GameCatalogue, DefaultPorts) {
  const struct {
    std::string slug;
    std::int64_t catalogue;
    int want;
  } cases[] = {
      {"webserver", 80, 8080},
      {"webserver", 81, 81},
      {"webserver", 0, 8080},
      {"minecraft", 0, 25565},
      {"minecraft_bedrock", -1, 19132},
      {"valheim", 0, 25565},
      {"unknown-game", 0, 25565},
      {"valheim", 70000, 70000},  // the form's port check refuses it, with the number shown
      // A catalogue value past an int once came out as a wrapped number in the panel.
      {"valheim", std::int64_t{1} << 40, INT_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultPort(c.slug, c.catalogue), c.want) << c.slug << " " << c.catalogue;
  }
}

// The one table of default ports: what the games' own files and start lines give a server.
TEST(GameCatalogue, DefaultPortsPerGame) {
  const struct {
    std::string_view slug;
    int game, rcon, second;
  } cases[] = {
      {"minecraft", 25565, 25575, 0}, {"minecraft_bedrock", 19132, 0, 19133},
      {"fivem", 30120, 0, 0},         {"redm", 30120, 0, 0},
      {"terraria", 7777, 0, 0},       {"palworld", 8211, 25575, 0},
      {"valheim", 2456, 0, 0},        {"rust", 28015, 0, 0},
      {"cs2", 27015, 0, 0},           {"cs16", 27015, 0, 0},
      {"gmod", 27015, 0, 0},          {"projectzomboid", 16261, 27015, 0},
      {"webserver", 8080, 0, 0},      {"unknown-game", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const Ports& p = PortsOf(c.slug);
    EXPECT_EQ(p.game, c.game) << c.slug;
    EXPECT_EQ(p.rcon, c.rcon) << c.slug;
    EXPECT_EQ(p.second, c.second) << c.slug;
  }
  // The Steam games' start lines take the same port when the server has none.
  const auto& steam = steamGames();
  EXPECT_NE(steam.at("valheim").args(0, "pw").find("-port 2456 "), std::string::npos);
  EXPECT_NE(steam.at("cs2").args(0, "").find("-port 27015"), std::string::npos);
  EXPECT_NE(steam.at("palworld").args(0, "").find("-port=8211 "), std::string::npos);
  EXPECT_EQ(steam.at("satisfactory").args(7777, ""), "-log -unattended");
  EXPECT_EQ(AnnouncedQueryPort("rust", 0), 28017);
}

// The programs of the games that come as packages of their own, as each system's build names them.
TEST(GameCatalogue, ServerProgramsPerSystem) {
  const struct {
    std::string_view slug;
    bool enhanced;
    std::string_view windows, linux_program, linux_mark;
  } cases[] = {
      {"minecraft_bedrock", false, "bedrock_server.exe", "bedrock_server", ""},
      {"fivem", false, "FXServer.exe", "run.sh", ""},
      {"fivem", true, "cfx-server.exe", "run.sh", "alpine/opt/cfx-server/cfx-server"},
      // RedM has only the Legacy build.
      {"redm", true, "FXServer.exe", "run.sh", ""},
      {"minecraft", false, "", "", ""},
      {"unknown-game", true, "", "", ""},
  };
  for (const auto& c : cases) {
    const Program& p = ProgramOf(c.slug, c.enhanced);
    EXPECT_EQ(p.On(System::kWindows), c.windows) << c.slug;
    EXPECT_EQ(p.On(System::kLinux), c.linux_program) << c.slug;
    EXPECT_EQ(p.linux_mark, c.linux_mark) << c.slug;
  }
  // Bedrock's whole start scripts run each system's program of the package.
  const StartScripts& bedrock = StartScriptsOf("minecraft_bedrock");
  EXPECT_EQ(bedrock.batch, "@echo off\r\nbedrock_server.exe\r\n");
  EXPECT_TRUE(bedrock.shell.starts_with("#!/bin/bash\n"));
  EXPECT_TRUE(bedrock.shell.ends_with("\nexec ./bedrock_server\n"));
  EXPECT_TRUE(StartScriptsOf("fivem").batch.empty());
}

TEST(GameCatalogue, FamiliesAndQueries) {
  EXPECT_TRUE(IsCfx("fivem"));
  EXPECT_FALSE(IsCfx("RedM"));  // the account's catalogue spells slugs in lower case
  EXPECT_TRUE(IsCfx("RedM", Match::kAnyCase));
  EXPECT_TRUE(HasFxEdition("fivem"));
  EXPECT_FALSE(HasFxEdition("redm"));
  EXPECT_TRUE(IsMinecraftJava("minecraft"));
  EXPECT_FALSE(IsMinecraftJava("minecraft_bedrock"));
  EXPECT_TRUE(IsBedrock("minecraft_bedrock"));
  EXPECT_TRUE(IsDiscordBot("discordbot"));
  EXPECT_EQ(FamilyOf(""), Family::kOther);
  EXPECT_EQ(QueryOf("valheim"), PlayerQuery::kSource);
  EXPECT_EQ(Find("valheim")->query_port_offset, 1);
  EXPECT_EQ(Find("rust")->query_port_offset, 2);
  EXPECT_EQ(QueryOf("palworld"), PlayerQuery::kNone);
}

TEST(GameCatalogue, AnnouncedQueryPorts) {
  const struct {
    std::string_view slug;
    int port;
    int want;
  } cases[] = {
      {"rust", 28015, 28017},  {"rust", 30000, 30002},
      {"rust", 0, 28017},                             // a record without a port: the game's own
      {"rust", -5, 28017},     {"valheim", 2456, 0},  // queried one port up, but announced nowhere
      {"minecraft", 25565, 0}, {"rustacean", 28015, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnnouncedQueryPort(c.slug, c.port), c.want) << c.slug << " " << c.port;
  }
  EXPECT_EQ(AnnouncedQueryPort(" RUST ", 27000, Match::kAnyCaseTrimmed), 27002);
  EXPECT_EQ(AnnouncedQueryPort(" RUST ", 27000), 0);
}

TEST(GameCatalogue, MatchModes) {
  const struct {
    std::string_view slug;
    Match match;
    bool found;
  } cases[] = {
      {"palworld", Match::kExact, true},
      {"Palworld", Match::kExact, false},
      {"Palworld", Match::kAnyCase, true},
      {" palworld", Match::kAnyCase, false},
      {" PalWorld\t", Match::kAnyCaseTrimmed, true},
      {"pal world", Match::kAnyCaseTrimmed, false},
      {"", Match::kAnyCaseTrimmed, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Find(c.slug, c.match) != nullptr, c.found) << "'" << c.slug << "'";
  }
}

TEST(GameCatalogue, StartRules) {
  const StartRules& mc = StartRulesOf("minecraft");
  EXPECT_STREQ(mc.stop_command, "stop");
  EXPECT_EQ(mc.stop_grace, std::chrono::seconds(120));
  EXPECT_EQ(mc.java_minimum, 21);
  EXPECT_TRUE(mc.java_launch_checks);
  const StartRules& bedrock = StartRulesOf("minecraft_bedrock");
  EXPECT_EQ(bedrock.java_minimum, 0);
  EXPECT_EQ(bedrock.prepare, StartStep::kBedrockTunnel);
  EXPECT_TRUE(bedrock.release_tunnel_after_failed_start);
  EXPECT_TRUE(StartRulesOf("redm").txadmin_launch);
  EXPECT_EQ(StartRulesOf("cs16").commands, Commands::kGoldSrcRcon);
  // A game without rules of its own is killed at once after a minute's grace.
  for (std::string_view slug : {"valheim", "unknown-game"}) {
    const StartRules& r = StartRulesOf(slug);
    EXPECT_EQ(r.stop_command, nullptr) << slug;
    EXPECT_EQ(r.stop_grace, std::chrono::seconds(60)) << slug;
    EXPECT_EQ(r.commands, Commands::kStandardInput) << slug;
  }
}

TEST(GameCatalogue, SettingsFilePerBuild) {
  const ConfigFile& pal = ConfigOf("palworld");
  auto path = [&](bool windows) {
    std::string out;
    for (const auto& step : ConfigPath(pal, windows)) out += "/" + step;
    return out;
  };
  EXPECT_EQ(path(true), "/server/Pal/Saved/Config/WindowsServer/PalWorldSettings.ini");
  EXPECT_EQ(path(false), "/server/Pal/Saved/Config/LinuxServer/PalWorldSettings.ini");
  EXPECT_EQ(ConfigPath(ConfigOf("minecraft"), true), std::vector<std::string>{"server.properties"});
  EXPECT_TRUE(ConfigOf("valheim").path.empty());
  EXPECT_TRUE(ConfigOf("nothing").path.empty());
  // Every game the panel edits has a file, a format and a field list.
  for (const Game& g : All()) {
    if (!g.config_editor) continue;
    EXPECT_FALSE(g.config.path.empty()) << g.slug;
    EXPECT_NE(g.config.format, ConfigFormat::kNone) << g.slug;
    EXPECT_NE(g.config.schema, ConfigSchema::kNone) << g.slug;
  }
}

TEST(GameCatalogue, SlugsAreUniqueAndLowerCase) {
  std::set<std::string_view> seen;
  for (const Game& g : All()) {
    EXPECT_TRUE(seen.insert(g.slug).second) << g.slug;
    for (char c : g.slug) EXPECT_FALSE(c >= 'A' && c <= 'Z') << g.slug;
  }
}

TEST(GameCatalogue, CommandPalettes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"redm", "fivem"},          {"fivem", "fivem"},       {"ark_ascended", "ark"},
      {"ark", "ark"},             {"cs2", "source"},        {"cs16", "source"},
      {"minecraft", "minecraft"}, {"minecraft_bedrock", "minecraft_bedrock"},
      {"7daystodie", "7daystodie"}, {"terraria", "terraria"}, {"palworld", "palworld"},
      {"hytale", "hytale"},       {"rust", "rust"},         {"gmod", ""},
      {"valheim", ""},            {"discordbot", ""},       {"", ""},
      {"Minecraft", ""},
  };
  for (const auto& [slug, want] : cases) EXPECT_EQ(CommandPaletteOf(slug), want) << slug;
}

TEST(GameCatalogue, InstallersAndServersPerSystem) {
  EXPECT_EQ(InstallerOf("minecraft"), Installer::kMinecraftJava);
  EXPECT_EQ(InstallerOf("redm"), Installer::kCfx);
  EXPECT_EQ(InstallerOf("valheim"), Installer::kSteamCmd);
  EXPECT_EQ(InstallerOf("factorio"), Installer::kFactorio);
  EXPECT_EQ(InstallerOf("discordbot"), Installer::kNone);
  EXPECT_EQ(InstallerOf("unknown"), Installer::kNone);
  // Every Steam game has a server on Windows; on Linux all but ARK: Survival Ascended.
  for (const auto& [slug, game] : steamGames()) {
    EXPECT_EQ(NoServerOn(slug, System::kWindows), "") << slug;
    EXPECT_EQ(NoServerOn(slug, System::kLinux).empty(), slug != "ark_ascended") << slug;
    EXPECT_FALSE(game.Exe(System::kLinux).empty()) << slug;
  }
  EXPECT_EQ(NoServerOn("ark_ascended", System::kLinux),
            "ARK: Survival Ascended has no dedicated server for Linux, so it cannot be installed "
            "on this system.");
  EXPECT_EQ(NoServerOn("minecraft", System::kLinux), "");
}

TEST(GameCatalogue, ModLoadersPerSystem) {
  const auto& bepinex = LoaderOf(ModLoader::kBepInEx);
  EXPECT_EQ(bepinex.game, "valheim");
  EXPECT_EQ(bepinex.On(System::kWindows).installed_files.front(), "winhttp.dll");
  EXPECT_TRUE(bepinex.On(System::kWindows).start_env.empty());
  // Thunderstore's Valheim pack: its server script, found among the files that show it installed.
  EXPECT_EQ(bepinex.On(System::kLinux).own_script, "start_server_bepinex.sh");
  EXPECT_EQ(bepinex.On(System::kLinux).installed_files.front(), "start_server_bepinex.sh");
  EXPECT_FALSE(bepinex.On(System::kLinux).start_env.empty());
  EXPECT_EQ(LoaderOf(ModLoader::kSML).On(System::kWindows).target, "WindowsServer");
  EXPECT_EQ(LoaderOf(ModLoader::kSML).On(System::kLinux).target, "LinuxServer");
  const auto& ue4ss = LoaderOf(ModLoader::kUE4SS);
  EXPECT_TRUE(ue4ss.On(System::kWindows).works);
  EXPECT_FALSE(ue4ss.On(System::kLinux).works);
  EXPECT_TRUE(ue4ss.On(System::kLinux).refusal.starts_with("UE4SS mods need the Windows server"));
  for (const auto& l : AllLoaders()) {
    EXPECT_NE(Find(l.game), nullptr) << l.name;
    for (System sys : {System::kWindows, System::kLinux}) {
      EXPECT_NE(l.On(sys).works, !l.On(sys).refusal.empty()) << l.name;
    }
  }
}

}  // namespace
}  // namespace kv::games
