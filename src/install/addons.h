// The add-on inventory of a Minecraft Java server: which folder holds its jar files ("plugins"
// or "mods"), and the jars in it with the name, version and id their own metadata declares.
// Plain functions that read the folder afresh on every call; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kv::install {

// One jar file in the add-on folder.
struct ModEntry {
  std::string file_name;  // "fileName": the name in the add-on folder
  std::string name;       // "name": from the metadata, else made from the file name
  std::string version;    // "version": may be empty
  std::string mod_id;     // "modId": may be empty
  std::int64_t size = 0;  // "size": bytes; 0 when it can't be read
};

// Every field, empty ones included.
base::Json ToJson(const ModEntry& e);
// A JSON array, empty (never null) for an empty list.
base::Json ToJson(const std::vector<ModEntry>& entries);

// "plugins" for the plugin servers (paper, papermc, spigot, bukkit, purpur), "mods" for every
// other type. Types are compared trimmed and lower-cased.
std::string AddonFolderFor(std::string_view server_type);
// Whether the type has an add-on folder at all.
bool SupportsAddons(std::string_view server_type);
// Jar files in the add-on folder; 0 when it is missing or unreadable.
int CountAddons(const std::string& server_folder, std::string_view server_type);
// The jar files in the add-on folder, sorted by lower-cased name; empty when it is missing.
std::vector<ModEntry> ScanAddons(const std::string& server_folder, std::string_view server_type);

}  // namespace kv::install
