// Palworld world folders: the worlds the game saved on this PC, the world a dedicated server
// loads, and the import of a local world into a server. A world folder is any folder holding a
// file Level.sav; its player saves are the .sav files of its Players folder.
//
// A server folder keeps the game's files in its "server" folder: the worlds in
// server/Pal/Saved/SaveGames/0, the settings file GameUserSettings.ini in
// server/Pal/Saved/Config/<WindowsServer or LinuxServer>, whose DedicatedServerName names the
// world folder the server loads.
//
// Runs on the caller's thread and takes no locks: the caller keeps the server stopped and
// keeps imports and host fixes of one server apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kv::palworld {

struct LocalWorld {
  std::string guid;      // the folder's name
  std::string path;      // the folder
  std::string steam_id;  // a local world's account folder (the folder above); "" otherwise
  // When Level.sav was written; nothing when that cannot be read.
  std::optional<std::chrono::system_clock::time_point> last_played;
  std::int64_t size_bytes = 0;  // all files below the folder
  int player_count = 0;         // .sav files in Players
};

// Pal/Saved/SaveGames under LOCALAPPDATA when that folder exists, else "".
std::string LocalSaveRoot();
// The path is not empty and holds a Level.sav that is not a folder.
bool LooksLikeWorldFolder(const std::string& path);
// Every world two levels below the local save root (account folder, world folder), the most
// recently played first.
std::vector<LocalWorld> FindLocalWorlds();
// The world in `folder`, or nothing when it is not a world folder.
std::optional<LocalWorld> Describe(const std::string& folder);

// The server's worlds folder and its settings file.
std::string ServerWorldsFolder(const std::string& server_folder);
std::string ServerSettingsFile(const std::string& server_folder);
// The world the server loads: its DedicatedServerName when that names a world of the worlds
// folder, else the only world there; nothing with none or several.
std::optional<LocalWorld> CurrentServerWorld(const std::string& server_folder);
// The world folder name set as DedicatedServerName, or "" (also for a name that is not a plain
// folder name).
std::string ReadDedicatedServerName(const std::string& server_folder);

struct Imported {
  std::string guid;    // the world id of the copy
  std::string backup;  // the backup of the server's earlier worlds; "" when there were none
  int players = 0;     // player saves in the copy
};
// Copies the world in `world_folder` into the server under a 32-digit world id, backs up the
// server's worlds first when it has any, drops the copy's WorldOption.sav and points
// DedicatedServerName at it. A folder that overlaps the world folder it would replace is
// refused before anything changes.
Result<Imported> Migrate(const std::string& world_folder, const std::string& server_folder);

// "1.5 GB", "12 MB", "3 KB", "512 B" (binary units, one decimal, ".0" dropped).
std::string FormatSize(std::int64_t bytes);

}  // namespace kv::palworld
