// Internals of the add-on inventory, open to tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::install::detail {

// Most bytes read from one metadata entry of a jar; the rest of the entry is ignored.
inline constexpr std::size_t kMaxJarMetadataBytes = 512 * 1024;

struct JarMetadata {
  std::string name;
  std::string version;
  std::string id;
};

// The add-on folder when it exists and is a folder, else "".
std::string addonDir(const std::string& server_folder, std::string_view server_type);
// Name, version and id from the first metadata entry present in the jar (Forge, NeoForge,
// Fabric, then the two plugin descriptors); all empty when the jar can't be opened.
JarMetadata readJarMetadata(const std::string& jar_path);

// The quoted value of the first line "key = 'value'" (key in any case); "" when none.
std::string tomlValue(std::string_view text, std::string_view key);
JarMetadata parseModsToml(std::string_view text);
JarMetadata parseFabricJSON(std::string_view text);
JarMetadata parsePluginYml(std::string_view text);
// A display name from a jar's file name: "sodium-fabric-0.5.8+mc1.20.4.jar" -> "sodium fabric".
std::string prettyFromFileName(std::string_view file_name);

}  // namespace kv::install::detail
