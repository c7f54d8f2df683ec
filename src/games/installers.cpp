#include "games/installers.h"

#include "games/steam.h"

namespace kv::games {

namespace {

struct InstallerRow {
  std::string_view slug;
  Installer installer;
};

// The installers of the other games join this table as they land; until then their games are
// answered as not available.
constexpr InstallerRow kInstallers[] = {
    {"minecraft", Installer::kMinecraftJava}, {"factorio", Installer::kFactorio},
    {"fivem", Installer::kCfx},               {"minecraft_bedrock", Installer::kMinecraftBedrock},
    {"redm", Installer::kCfx},                {"terraria", Installer::kTerraria},
    {"hytale", Installer::kHytale},           {"webserver", Installer::kWebServer},
};

}  // namespace

Installer InstallerOf(std::string_view slug) {
  for (const auto& r : kInstallers) {
    if (r.slug == slug) return r.installer;
  }
  if (steamGames().contains(slug)) return Installer::kSteamCmd;
  return Installer::kNone;
}

}  // namespace kv::games
