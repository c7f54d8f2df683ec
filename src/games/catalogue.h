// What the program knows about each game, by the slug the account's catalogue gives it. The rest
// of the program asks this table instead of comparing slugs, so adding a game or changing one of
// its rules is one row here.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "games/system.h"

namespace kv::games {

// How a running server answers "who is online".
enum class PlayerQuery { kNone, kSource, kCitizenFx, kMinecraftJava, kMinecraftBedrock };

// The family of a game where several rules follow from it.
enum class Family {
  kOther,
  kMinecraftJava,
  kMinecraftBedrock,
  kCfx,  // FiveM and RedM: server.cfg, txAdmin, a license key, a plain-ASCII folder
  kWebServer,
  kDiscordBot,
};

// Which of the two CitizenFX games: their resources, curated lists and forum categories differ.
enum class CfxGame { kNone, kFiveM, kRedM };

// How console commands reach a server.
enum class Commands {
  kStandardInput,
  kSourceRcon,   // Garry's Mod
  kGoldSrcRcon,  // Counter-Strike 1.6, only while the server runs
};

// A step of a start that a game needs beside its start script. The runtime holds the work of
// each; the table only says which one runs where.
enum class StartStep {
  kNone,
  kGmodConsoleLog,   // file logging on, so that the console can follow the game's log
  kCfxTunnelBlock,   // server.cfg's tunnel block follows the tunnel address
  kBedrockTunnel,    // NetherNet single-port mode for this run
  kRustQueryPort,    // +server.queryport in the start script
  kCS16FolderRules,  // the start map and an RCON password of its own
};

// What looks at each output line of a run.
enum class LineWatch {
  kNone,
  kBedrockVersion,  // the version the server prints is remembered
  kCfxLicense,      // a key FXServer cannot authenticate ends the run
};

// How the server runtime starts, watches and stops a server of the game.
struct StartRules {
  // Stop: the command written to the server (none: its tree is killed at once), whether its
  // standard input is closed after it, and the grace period before the tree kill.
  const char* stop_command = nullptr;
  bool close_stdin_after_stop = false;
  std::chrono::seconds stop_grace{60};

  // Java: the least major version the server needs (0: it needs none), and whether a Java
  // named by its start script is kept and every launch gets the Base64 mitigation check.
  int java_minimum = 0;
  bool java_launch_checks = false;

  // Steps before the command is built and after the Java step; whether a start that failed
  // before its launch takes the server's tunnel down; whether txAdmin may launch it directly.
  StartStep prepare = StartStep::kNone;
  StartStep before_launch = StartStep::kNone;
  bool release_tunnel_after_failed_start = false;
  bool txadmin_launch = false;

  // Output of a run: drop a line repeated on the other stream, follow the game's own console
  // log, and look at each line before the console.
  bool drop_cross_stream_repeats = false;
  bool follows_console_log = false;
  LineWatch watch = LineWatch::kNone;

  Commands commands = Commands::kStandardInput;
};

// The formats of the settings files the panel edits.
enum class ConfigFormat { kNone, kProperties, kCfg, kJson, kPalIni };

// The field list the editor shows for a game's settings file.
enum class ConfigSchema {
  kNone,
  kMinecraftJava,
  kMinecraftBedrock,
  kTerraria,
  kCS2,
  kCS16,
  kGmod,
  kHytale,
  kPalworld,
  kCfx,
};

// How the game's settings file is found in the server folder.
enum class ConfigPlace {
  kPath,     // at `path`
  kSearch,   // the first of a few places (Hytale's Server/, server/ or the folder itself)
  kLiveCfx,  // the server.cfg FXServer runs with, else `path`
};

// A step of a settings path that stands for the folder of the build this system runs.
inline constexpr std::string_view kBuildFolder = "{build}";

struct ConfigFile {
  // The path from the server folder, a step at a time; empty for a game without one.
  std::span<const std::string_view> path;
  ConfigFormat format = ConfigFormat::kNone;
  ConfigSchema schema = ConfigSchema::kNone;
  ConfigPlace place = ConfigPlace::kPath;
  // The folders that kBuildFolder stands for: the Windows build's and the other one's.
  std::string_view windows_build;
  std::string_view other_build;
  // Counter-Strike 1.6 offers AMX Mod X's amxx.cfg beside it when that is installed.
  bool amxmodx = false;
};

// Where the game keeps the port it listens on.
enum class PortFile {
  kNone,
  kServerProperties,  // Minecraft Java and Bedrock: server-port (Java: query.port too)
  kCfxServerCfg,      // endpoint_add_tcp / endpoint_add_udp
  kScriptBind,        // --bind in the start scripts (Hytale)
  kPalworldSettings,  // PublicPort in PalWorldSettings.ini
  kTerrariaConfig,    // port= in serverconfig.txt
  kWebServerScripts,  // the start scripts and server.js
  kServerConfigXml,   // 7 Days to Die's ServerPort
  kZomboidIni,        // Project Zomboid's DefaultPort
  kGmodStart,         // Garry's Mod's +port or -port in the start script
};

// The outside catalogue a game's plugins and mods come from.
enum class Plugins {
  kNone,
  kMinecraft,     // Modrinth, for Paper, Forge, NeoForge and Fabric
  kUMod,          // Rust's Oxide plugins
  kCfx,           // curated resources and the Cfx.re forum
  kThunderstore,  // Valheim
  kPalworld,      // CurseForge
  kArkAscended,   // CurseForge
  kTerraria,
  kFicsit,  // Satisfactory
};

// Runtimes a server of the game needs on Windows before its first start.
enum class Prerequisites { kNone, kVcRedistX64, kVcRedistX86, kVcRedistX64AndDirectX };

// The ports a game's own files and start lines give a server when nothing else names one; 0 where
// the game has none of that kind.
struct Ports {
  int game = 0;
  int rcon = 0;    // its remote console
  int second = 0;  // a second port of its own (Bedrock's IPv6 one)
};

// A program of a game's own package (not a SteamCMD game's) as each system's build of the package
// names it, from the folder the package is unpacked into, "/" separated.
struct Program {
  std::string_view windows;
  std::string_view linux;
  // A file of the Linux build that tells it from the game's other builds ("" none).
  std::string_view linux_mark;
  std::string_view On(System system) const {
    return system == System::kWindows ? windows : linux;
  }
};

// The start scripts an installer writes whole, where the game's start line is the same for every
// server of it (Bedrock's); empty where it is built from the install.
struct StartScripts {
  std::string_view batch;  // start.bat, CRLF lines
  std::string_view shell;  // start.sh
};

struct Game {
  std::string_view slug;
  Family family = Family::kOther;
  CfxGame cfx = CfxGame::kNone;
  Ports ports;
  // A new server gets `ports.game` when the account's catalogue gives no port (else 25565).
  bool proposes_own_port = false;
  // Ports a server takes from its game port on (Bedrock takes the next one for IPv6).
  int port_span = 1;
  PlayerQuery query = PlayerQuery::kNone;
  // Where the query is answered, counted from the game port (Rust +2, Valheim +1).
  int query_port_offset = 0;
  // The query port is announced to the Steam master server, so that the in-game browser misses
  // a server behind a tunnel, which publishes another port (Rust); for a server without a port
  // the game's own one is taken.
  bool announces_query_port = false;
  bool config_editor = false;  // the panel edits its configuration files
  bool updatable = false;      // an installed server can be updated in place
  bool fx_edition = false;     // FiveM's Legacy / Enhanced choice at creation
  bool steam_card = false;     // the create dialog shows it as a SteamCMD game
  bool palworld_tools = false;  // save tools and the world import
  bool item_list = false;       // the console offers the game's item list (Hytale)
  // The server program its start scripts run, and for FiveM the one of the Enhanced build.
  Program program;
  Program enhanced_program;
  StartScripts start_scripts;
  StartRules start;
  ConfigFile config;
  PortFile port_file = PortFile::kNone;
  Plugins plugins = Plugins::kNone;
  Prerequisites prerequisites = Prerequisites::kNone;
};

// Every known game, in no particular order.
std::span<const Game> All();

// How a slug is matched: the account's catalogue spells slugs in lower case, and records that
// come back from elsewhere (a server list, a bot's state, a start) are matched without regard to
// case, some of them also without surrounding blanks.
enum class Match { kExact, kAnyCase, kAnyCaseTrimmed };

// `slug` as this table spells it (lower case, no surrounding blanks), as the account's records
// are normalised where they are decoded; a running server's record takes its slug through it,
// so that the runtime's rules match it exactly.
std::string CanonicalSlug(std::string_view slug);

// The row of `slug`, or nullptr for a game this table does not know.
const Game* Find(std::string_view slug, Match match = Match::kExact);

// The family of `slug`; kOther for an unknown slug.
Family FamilyOf(std::string_view slug, Match match = Match::kExact);
inline bool IsMinecraftJava(std::string_view slug, Match match = Match::kExact) {
  return FamilyOf(slug, match) == Family::kMinecraftJava;
}
inline bool IsBedrock(std::string_view slug, Match match = Match::kExact) {
  return FamilyOf(slug, match) == Family::kMinecraftBedrock;
}
inline bool IsCfx(std::string_view slug, Match match = Match::kExact) {
  return FamilyOf(slug, match) == Family::kCfx;
}
inline bool IsDiscordBot(std::string_view slug, Match match = Match::kExact) {
  return FamilyOf(slug, match) == Family::kDiscordBot;
}
inline bool IsWebServer(std::string_view slug, Match match = Match::kExact) {
  return FamilyOf(slug, match) == Family::kWebServer;
}
// Which CitizenFX game `slug` is; kNone for any other.
CfxGame CfxOf(std::string_view slug, Match match = Match::kExact);
// FiveM's Legacy / Enhanced choice applies to `slug`.
bool HasFxEdition(std::string_view slug, Match match = Match::kExact);

// The port a create form proposes: the catalogue's port when it gives one (a web server's 80
// becomes 8080, which needs no administrator rights), else the table's, else 25565. Values
// beyond an int are capped; the form's port check refuses what is out of range.
int DefaultPort(std::string_view slug, std::int64_t catalogue_port);

// The server program of `slug` (its Enhanced build's when `enhanced` and it has one); empty names
// for a game without one.
const Program& ProgramOf(std::string_view slug, bool enhanced = false);

// The start scripts `slug`'s installer writes whole (empty texts for a game without them).
const StartScripts& StartScriptsOf(std::string_view slug);

// The default ports of `slug` (all 0 for an unknown slug).
const Ports& PortsOf(std::string_view slug);

// Player queries of `slug`, or kNone.
PlayerQuery QueryOf(std::string_view slug);
// The query port a server of `slug` on `port` announces to the Steam master server; 0 when the
// game announces none.
int AnnouncedQueryPort(std::string_view slug, int port, Match match = Match::kExact);

// The start rules of `slug`; a game without rules of its own gets the default ones.
const StartRules& StartRulesOf(std::string_view slug, Match match = Match::kExact);

// The settings file of `slug` (empty path when it has none).
const ConfigFile& ConfigOf(std::string_view slug, Match match = Match::kExact);
// `file`'s path with kBuildFolder replaced by the Windows build's folder or the other one's.
std::vector<std::string> ConfigPath(const ConfigFile& file, bool windows_build);

// Where `slug` keeps its port; kNone for an unknown slug.
PortFile PortFileOf(std::string_view slug, Match match = Match::kExact);
// The console command palette `slug` uses (the name of a file in the panel's commands/ folder),
// "" for a game without one. Some games share one ("redm" uses FiveM's).
std::string_view CommandPaletteOf(std::string_view slug);

// Where `slug`'s plugins come from; kNone for an unknown slug.
Plugins PluginsOf(std::string_view slug, Match match = Match::kExact);

}  // namespace kv::games
