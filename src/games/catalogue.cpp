#include "games/catalogue.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/strings.h"

namespace kv::games {
namespace {

using namespace std::chrono_literals;
using enum Family;
using Q = PlayerQuery;
using F = ConfigFormat;
using S = ConfigSchema;

constexpr std::string_view kServerProperties[] = {"server.properties"};
constexpr std::string_view kTerrariaConfig[] = {"serverconfig.txt"};
constexpr std::string_view kCS2Config[] = {"server", "game", "csgo", "cfg", "server.cfg"};
constexpr std::string_view kCS16Config[] = {"server", "cstrike", "server.cfg"};
constexpr std::string_view kGmodConfig[] = {"server", "garrysmod", "cfg", "server.cfg"};
constexpr std::string_view kHytaleConfig[] = {"Server", "config.json"};
constexpr std::string_view kCfxConfig[] = {"server-data", "server.cfg"};
constexpr std::string_view kPalworldConfig[] = {"server", "Pal",        "Saved",
                                                "Config", kBuildFolder, "PalWorldSettings.ini"};

constexpr StartRules kMinecraftStart{
    .stop_command = "stop", .close_stdin_after_stop = true, .stop_grace = 120s};

// FXServer's builds: the Windows one runs its program, the Linux one the run.sh beside its alpine
// folder, which holds the Enhanced build's program.
constexpr Program kFxLegacy{.windows = "FXServer.exe", .linux = "run.sh"};
constexpr Program kFxEnhanced{.windows = "cfx-server.exe",
                               .linux = "run.sh",
                               .linux_mark = "alpine/opt/cfx-server/cfx-server"};

constexpr StartRules kCfxStart{.stop_command = "quit",
                               .prepare = StartStep::kCfxTunnelBlock,
                               .txadmin_launch = true,
                               .watch = LineWatch::kCfxLicense};

constexpr ConfigFile kCfxSettings{
    .path = kCfxConfig, .format = F::kCfg, .schema = S::kCfx, .place = ConfigPlace::kLiveCfx};

constexpr StartRules withJava(StartRules rules, int minimum, bool checks) {
  rules.java_minimum = minimum;
  rules.java_launch_checks = checks;
  return rules;
}

constexpr StartRules forBedrock(StartRules rules) {
  rules.prepare = StartStep::kBedrockTunnel;
  rules.release_tunnel_after_failed_start = true;
  rules.watch = LineWatch::kBedrockVersion;
  return rules;
}

constexpr std::array kGames = {
    Game{.slug = "minecraft",
         .family = kMinecraftJava,
         .ports = {.game = 25565, .rcon = 25575},
         .proposes_own_port = true,
         .query = Q::kMinecraftJava,
         .config_editor = true,
         .updatable = true,
         .start = withJava(kMinecraftStart, 21, true),
         .config = {.path = kServerProperties,
                    .format = F::kProperties,
                    .schema = S::kMinecraftJava},
         .port_file = PortFile::kServerProperties,
         .plugins = Plugins::kMinecraft},
    Game{.slug = "minecraft_bedrock",
         .family = kMinecraftBedrock,
         .ports = {.game = 19132, .second = 19133},
         .proposes_own_port = true,
         .port_span = 2,
         .query = Q::kMinecraftBedrock,
         .config_editor = true,
         .updatable = true,
         .program = {.windows = "bedrock_server.exe", .linux = "bedrock_server"},
         // The Linux server loads the libraries beside it.
         .start_scripts = {.batch = "@echo off\r\nbedrock_server.exe\r\n",
                           .shell = "#!/bin/bash\n"
                                    "export LD_LIBRARY_PATH=\".:${LD_LIBRARY_PATH:-}\"\n"
                                    "exec ./bedrock_server\n"},
         .start = forBedrock(kMinecraftStart),
         .config = {.path = kServerProperties,
                    .format = F::kProperties,
                    .schema = S::kMinecraftBedrock},
         .port_file = PortFile::kServerProperties},
    Game{.slug = "fivem",
         .family = kCfx,
         .cfx = CfxGame::kFiveM,
         .ports = {.game = 30120},
         .query = Q::kCitizenFx,
         .config_editor = true,
         .updatable = true,
         .fx_edition = true,
         .program = kFxLegacy,
         .enhanced_program = kFxEnhanced,
         .start = kCfxStart,
         .config = kCfxSettings,
         .port_file = PortFile::kCfxServerCfg,
         .plugins = Plugins::kCfx},
    Game{.slug = "redm",
         .family = kCfx,
         .cfx = CfxGame::kRedM,
         .ports = {.game = 30120},
         .query = Q::kCitizenFx,
         .config_editor = true,
         .updatable = true,
         .program = kFxLegacy,
         .start = kCfxStart,
         .config = kCfxSettings,
         .port_file = PortFile::kCfxServerCfg,
         .plugins = Plugins::kCfx},
    Game{.slug = "webserver",
         .family = kWebServer,
         .ports = {.game = 8080},
         .proposes_own_port = true,
         .port_file = PortFile::kWebServerScripts},
    Game{.slug = "discordbot", .family = kDiscordBot},
    Game{.slug = "cs2",
         .ports = {.game = 27015},
         .query = Q::kSource,
         .config_editor = true,
         .updatable = true,
         .steam_card = true,
         .start = {.stop_command = "quit"},
         .config = {.path = kCS2Config, .format = F::kCfg, .schema = S::kCS2},
         .prerequisites = Prerequisites::kVcRedistX64},
    Game{.slug = "cs16",
         .ports = {.game = 27015},
         .query = Q::kSource,
         .config_editor = true,
         .updatable = true,
         .steam_card = true,
         .start = {.stop_command = "quit",
                   .before_launch = StartStep::kCS16FolderRules,
                   .commands = Commands::kGoldSrcRcon},
         .config = {.path = kCS16Config, .format = F::kCfg, .schema = S::kCS16, .amxmodx = true},
         .prerequisites = Prerequisites::kVcRedistX86},
    Game{.slug = "gmod",
         .ports = {.game = 27015},
         .query = Q::kSource,
         .steam_card = true,
         .start = {.prepare = StartStep::kGmodConsoleLog,
                   .follows_console_log = true,
                   .commands = Commands::kSourceRcon},
         .config = {.path = kGmodConfig, .format = F::kCfg, .schema = S::kGmod},
         .port_file = PortFile::kGmodStart},
    Game{.slug = "rust",
         .ports = {.game = 28015},
         .query = Q::kSource,
         .query_port_offset = 2,
         .announces_query_port = true,
         .updatable = true,
         .steam_card = true,
         .start = {.prepare = StartStep::kRustQueryPort, .drop_cross_stream_repeats = true},
         .plugins = Plugins::kUMod,
         .prerequisites = Prerequisites::kVcRedistX64},
    Game{.slug = "valheim",
         .ports = {.game = 2456},
         .query = Q::kSource,
         .query_port_offset = 1,
         .updatable = true,
         .steam_card = true,
         .plugins = Plugins::kThunderstore,
         .prerequisites = Prerequisites::kVcRedistX64},
    Game{.slug = "hytale",
         .config_editor = true,
         .item_list = true,
         .start = {.java_minimum = 25},
         .config = {.path = kHytaleConfig,
                    .format = F::kJson,
                    .schema = S::kHytale,
                    .place = ConfigPlace::kSearch},
         .port_file = PortFile::kScriptBind},
    Game{.slug = "palworld",
         .ports = {.game = 8211, .rcon = 25575},
         .config_editor = true,
         .updatable = true,
         .steam_card = true,
         .palworld_tools = true,
         .config = {.path = kPalworldConfig,
                    .format = F::kPalIni,
                    .schema = S::kPalworld,
                    .windows_build = "WindowsServer",
                    .other_build = "LinuxServer"},
         .port_file = PortFile::kPalworldSettings,
         .plugins = Plugins::kPalworld,
         .prerequisites = Prerequisites::kVcRedistX64AndDirectX},
    Game{.slug = "terraria",
         .ports = {.game = 7777},
         .config_editor = true,
         .updatable = true,
         .program = {.windows = "TerrariaServer.exe", .linux = "TerrariaServer.bin.x86_64"},
         .config = {.path = kTerrariaConfig, .format = F::kProperties, .schema = S::kTerraria},
         .port_file = PortFile::kTerrariaConfig,
         .plugins = Plugins::kTerraria},
    Game{.slug = "satisfactory",
         .ports = {.game = 7777},
         .updatable = true,
         .steam_card = true,
         .plugins = Plugins::kFicsit,
         .prerequisites = Prerequisites::kVcRedistX64AndDirectX},
    Game{.slug = "7daystodie",
         .updatable = true,
         .steam_card = true,
         .port_file = PortFile::kServerConfigXml,
         .prerequisites = Prerequisites::kVcRedistX64},
    Game{.slug = "ark",
         .ports = {.game = 7777},
         .updatable = true,
         .steam_card = true,
         .prerequisites = Prerequisites::kVcRedistX64AndDirectX},
    // It installs through SteamCMD too, but the create dialog treats it as a game of its own.
    Game{.slug = "ark_ascended",
         .ports = {.game = 7777},
         .updatable = true,
         .plugins = Plugins::kArkAscended,
         .prerequisites = Prerequisites::kVcRedistX64AndDirectX},
    Game{.slug = "projectzomboid",
         .ports = {.game = 16261, .rcon = 27015},
         .steam_card = true,
         .port_file = PortFile::kZomboidIni},
};

constexpr StartRules kDefaultStart{};
constexpr ConfigFile kNoConfig{};

bool matches(std::string_view row, std::string_view slug, Match match) {
  switch (match) {
    case Match::kExact:
      return row == slug;
    case Match::kAnyCase:
      return base::EqualFold(row, slug);
    case Match::kAnyCaseTrimmed:
      return base::EqualFold(row, base::TrimSpace(slug));
  }
  return false;
}

}  // namespace

std::span<const Game> All() { return kGames; }

std::string CanonicalSlug(std::string_view slug) { return base::ToLower(base::TrimSpace(slug)); }

const Game* Find(std::string_view slug, Match match) {
  auto it = std::find_if(kGames.begin(), kGames.end(),
                         [&](const Game& g) { return matches(g.slug, slug, match); });
  return it == kGames.end() ? nullptr : &*it;
}

Family FamilyOf(std::string_view slug, Match match) {
  const Game* g = Find(slug, match);
  return g ? g->family : Family::kOther;
}

CfxGame CfxOf(std::string_view slug, Match match) {
  const Game* g = Find(slug, match);
  return g ? g->cfx : CfxGame::kNone;
}

int DefaultPort(std::string_view slug, std::int64_t catalogue_port) {
  const Game* g = Find(slug);
  if (catalogue_port > 0) {
    if (g && g->family == kWebServer && catalogue_port == 80) return 8080;
    return static_cast<int>(
        std::min<std::int64_t>(catalogue_port, std::numeric_limits<int>::max()));
  }
  return g && g->proposes_own_port ? g->ports.game : 25565;
}

bool HasFxEdition(std::string_view slug, Match match) {
  const Game* g = Find(slug, match);
  return g != nullptr && g->fx_edition;
}

const Program& ProgramOf(std::string_view slug, bool enhanced) {
  static constexpr Program kNoProgram{};
  const Game* g = Find(slug);
  if (g == nullptr) return kNoProgram;
  return enhanced && !g->enhanced_program.windows.empty() ? g->enhanced_program : g->program;
}

const StartScripts& StartScriptsOf(std::string_view slug) {
  static constexpr StartScripts kNone{};
  const Game* g = Find(slug);
  return g ? g->start_scripts : kNone;
}

const Ports& PortsOf(std::string_view slug) {
  static constexpr Ports kNoPorts{};
  const Game* g = Find(slug);
  return g ? g->ports : kNoPorts;
}

PlayerQuery QueryOf(std::string_view slug) {
  const Game* g = Find(slug);
  return g ? g->query : Q::kNone;
}

int AnnouncedQueryPort(std::string_view slug, int port, Match match) {
  const Game* g = Find(slug, match);
  if (g == nullptr || !g->announces_query_port) return 0;
  return (port < 1 ? g->ports.game : port) + g->query_port_offset;
}

const StartRules& StartRulesOf(std::string_view slug, Match match) {
  const Game* g = Find(slug, match);
  return g ? g->start : kDefaultStart;
}

const ConfigFile& ConfigOf(std::string_view slug, Match match) {
  const Game* g = Find(slug, match);
  return g ? g->config : kNoConfig;
}

std::vector<std::string> ConfigPath(const ConfigFile& file, bool windows_build) {
  std::vector<std::string> out;
  for (std::string_view step : file.path) {
    if (step == kBuildFolder) step = windows_build ? file.windows_build : file.other_build;
    out.emplace_back(step);
  }
  return out;
}

PortFile PortFileOf(std::string_view slug, Match match) {
  const Game* g = Find(slug, match);
  return g ? g->port_file : PortFile::kNone;
}

std::string_view CommandPaletteOf(std::string_view slug) {
  static constexpr std::pair<std::string_view, std::string_view> kPalettes[] = {
      {"7daystodie", "7daystodie"}, {"ark", "ark"},
      {"ark_ascended", "ark"},      {"fivem", "fivem"},
      {"redm", "fivem"},            {"hytale", "hytale"},
      {"minecraft", "minecraft"},   {"minecraft_bedrock", "minecraft_bedrock"},
      {"palworld", "palworld"},     {"rust", "rust"},
      {"cs2", "source"},            {"cs16", "source"},
      {"terraria", "terraria"},
  };
  for (const auto& [game, palette] : kPalettes) {
    if (game == slug) return palette;
  }
  return {};
}

Plugins PluginsOf(std::string_view slug, Match match) {
  const Game* g = Find(slug, match);
  return g ? g->plugins : Plugins::kNone;
}

}  // namespace kv::games
