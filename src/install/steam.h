// The games installed through SteamCMD, and the path rules that decide where a new server may
// live: FiveM and RedM need a plain-ASCII folder, and SteamCMD cannot work in a folder whose
// path is not plain, so such paths are given in their short (8.3) form where one exists.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv::install {

// One Steam game.
struct SteamGame {
  std::string name;       // display name for progress messages
  int app_id = 0;         // Steam application id
  std::string exe_win;    // Windows executable, relative to the "server" folder, "\" separated
  std::string exe_linux;  // Linux executable, "/" separated
  std::string exe_mac;    // macOS executable; "" where there is none
  // The default launch arguments for a port, with `password` where the game's arguments carry
  // one (an install passes a fresh secret).
  std::function<std::string(int port, std::string_view password)> args;
  std::vector<std::string> app_set_conf;  // words after "+app_set_config <app id>"
  // The settings file an install writes when the folder has none.
  enum class Defaults { kNone, kGmodServerCfg, kZomboidIni } defaults = Defaults::kNone;

  // The executable a start script of this kind runs: the Windows one for a batch script, the
  // Unix one (Windows one when there is none) for the shell twin.
  const std::string& ScriptExe(bool batch) const;
};

// Slug (lower case) to game; built once at first use, read-only afterwards.
const std::map<std::string, SteamGame, std::less<>>& steamGames();

// True when the trimmed, lower-cased slug is a Steam game.
bool IsSteamGame(std::string_view slug);
// True for "fivem" and "redm" (trimmed, any case): those servers need a plain-ASCII path.
bool RequiresPlainASCIIPath(std::string_view slug);

// The folder to install into. A non-empty path is made absolute. For a game that needs a plain
// path, an automatically chosen path that is empty or not plain becomes a free "<slug>-server"
// folder in DefaultInstallBase. Otherwise the (absolute) path, empty staying empty.
kv::Result<std::string> ResolveCreatePath(std::string_view slug, const std::string& path,
                                          bool automatic);
// The path SteamCMD and batch files should use: the path when empty or plain, else its short
// form when that is plain, else the path unchanged.
std::string SteamPathFor(const std::string& path);
// Whether SteamCMD can work in that folder: decided by its nearest existing folder.
bool SteamPathWillWork(const std::string& path);

}  // namespace kv::install
