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
#include "games/steam.h"

namespace kv::install {

using games::SteamGame;
using games::steamGames;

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
