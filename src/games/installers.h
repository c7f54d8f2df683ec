// Which installer lays out a new server of each game.
#pragma once

#include <string_view>

namespace kv::games {

enum class Installer {
  kNone,  // no installer: the game is answered as not available
  kMinecraftJava,
  kMinecraftBedrock,
  kCfx,  // FiveM and RedM
  kTerraria,
  kHytale,
  kWebServer,
  kSteamCmd,  // every game of the Steam table
  kFactorio,  // refused with the reason
};

// The installer of `slug` (lower case).
Installer InstallerOf(std::string_view slug);

}  // namespace kv::games
