// The games installed through SteamCMD, and SteamCMD itself, per system: Valve publishes one
// SteamCMD package and one server build of each game per system, and a server's build is picked
// by the platform type SteamCMD is told to use.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "games/loaders.h"
#include "games/system.h"

namespace kv::games {

// One Steam game.
struct SteamGame {
  std::string name;       // display name for progress messages
  int app_id = 0;         // Steam application id
  std::string exe_win;    // Windows executable, relative to the "server" folder, "\" separated
  std::string exe_linux;  // Linux executable, "/" separated
  std::string exe_mac;    // macOS executable; "" where there is none
  // Valve publishes a Linux dedicated server of the game (ARK: Survival Ascended has none).
  bool linux_server = true;
  // The default launch arguments for a port, with `password` where the game's arguments carry
  // one (an install passes a fresh secret).
  std::function<std::string(int port, std::string_view password)> args;
  std::vector<std::string> app_set_conf;  // words after "+app_set_config <app id>"
  // The settings file an install writes when the folder has none.
  enum class Defaults { kNone, kGmodServerCfg, kZomboidIni } defaults = Defaults::kNone;
  // The "+map" word of the start line becomes a map the installed files hold (Counter-Strike
  // 1.6 ships without its default map in some builds).
  bool start_map_from_files = false;
  // A mod loader whose environment the start script sets while it is installed (BepInEx).
  std::optional<ModLoader> start_env_loader;

  // The executable a start script of this kind runs: the Windows one for a batch script, the
  // Unix one (Windows one when there is none) for the shell twin.
  const std::string& ScriptExe(bool batch) const;
  // The program this system's build runs ("/" separated on Linux).
  const std::string& Exe(System system) const;
  // Whether a dedicated server of the game exists for `system`.
  bool HasServer(System system) const { return system == System::kWindows || linux_server; }
};

// Slug (lower case) to game; built once at first use, read-only afterwards.
const std::map<std::string, SteamGame, std::less<>>& steamGames();

// Why a server of `slug` cannot be made on `system` (a sentence), or "" when it can.
std::string NoServerOn(std::string_view slug, System system);

// SteamCMD as Valve publishes it for one system, from its content host.
struct SteamCmdPackage {
  std::string_view download;  // path on the host
  bool tarball = false;       // a gzip-compressed tar; else a zip
  std::string_view program;   // what is run, in the SteamCMD folder
  // Files made executable after unpacking (the program and what it starts).
  std::span<const std::string_view> executables;
  // The value of "+@sSteamCmdForcePlatformType": the build of a game SteamCMD fetches.
  std::string_view platform_type;
};
const SteamCmdPackage& SteamCmdFor(System system);

// The Workshop app whose items are Terraria's tModLoader mods.
inline constexpr std::string_view kTModLoaderWorkshopApp = "1281930";

}  // namespace kv::games
