// Which files of a server the editor offers, per game slug.
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/strings.h"
#include "gameconfig/gameconfig.h"
#include "gameconfig/schemas.h"
#include "games/catalogue.h"
#include "local/fx.h"
#include "platform/folder_file.h"
#include "platform/paths.h"
#include "platform/script.h"

namespace kv::gameconfig {
namespace {

namespace fs = std::filesystem;

// A regular file reached without a link; a link (even to a file) is not offered for editing.
bool fileExists(const std::string& folder, const fs::path& p) {
  auto info = platform::StatInFolder(folder, p.string());
  return info && info->type == platform::FileType::kFile;
}

std::string under(const std::string& folder, std::initializer_list<const char*> parts) {
  fs::path p = platform::PathFromUTF8(folder);
  for (const char* part : parts) p /= part;
  return p.string();
}

CfgSource serverSource(const std::string& folder, std::string file, const char* format,
                       std::vector<CfgField> schema) {
  return {.ID = "server",
          .Label = "Server Config",
          .File = std::move(file),
          .Format = format,
          .Schema = std::move(schema),
          .Folder = folder};
}

const char* formatText(games::ConfigFormat f) {
  switch (f) {
    case games::ConfigFormat::kProperties:
      return kFormatProperties;
    case games::ConfigFormat::kCfg:
      return kFormatFxCfg;
    case games::ConfigFormat::kJson:
      return kFormatJSON;
    case games::ConfigFormat::kPalIni:
      return kFormatPalIni;
    case games::ConfigFormat::kNone:
      break;
  }
  return "";
}

std::vector<CfgField> schemaOf(games::ConfigSchema schema) {
  using S = games::ConfigSchema;
  switch (schema) {
    case S::kMinecraftJava:
      return MinecraftJavaSchema();
    case S::kMinecraftBedrock:
      return MinecraftBedrockSchema();
    case S::kTerraria:
      return TerrariaSchema();
    case S::kCS2:
      return CS2Schema();
    case S::kCS16:
      return CS16Schema();
    case S::kGmod:
      return GmodSchema();
    case S::kHytale:
      return HytaleSchema();
    case S::kPalworld:
      return PalworldSchema();
    case S::kCfx:
      return FivemSchema();
    case S::kNone:
      break;
  }
  return {};
}

// The settings file's path in the server folder, for the build this system runs.
std::string pathOf(const std::string& folder, const games::ConfigFile& file) {
  // The Windows build reads WindowsServer, the Linux build (PalServer.sh) LinuxServer; the start
  // script of this system's kind runs its own build.
  const bool windows = platform::NativeScriptKind() == platform::ScriptKind::Batch;
  fs::path p = platform::PathFromUTF8(folder);
  for (const auto& step : games::ConfigPath(file, windows)) p /= step;
  return p.string();
}

}  // namespace

std::string FindHytaleConfig(const std::string& folder) {
  for (const char* sub : {"Server", "server"}) {
    std::string p = under(folder, {sub, "config.json"});
    if (fileExists(folder, p)) return p;
  }
  if (std::string p = under(folder, {"config.json"}); fileExists(folder, p)) return p;
  return under(folder, {"Server", "config.json"});
}

std::string FindGeyserConfig(const std::string& folder) {
  auto dir = platform::ConfinedDir::Open(folder);
  if (!dir) return "";
  for (const char* sub : {"plugins", "config"}) {
    // A linked plugins or config folder lists nothing: what lies behind it is not this server's.
    auto entries = dir->List(sub);
    if (!entries) continue;
    std::sort(entries->begin(), entries->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& entry : *entries) {
      if (!entry.name.starts_with("Geyser-") || entry.type != platform::FileType::kDir) continue;
      std::string rel = std::string(sub) + "/" + entry.name + "/config.yml";
      if (auto info = dir->Stat(rel); info && info->type == platform::FileType::kFile) {
        return dir->Join(rel);
      }
    }
  }
  return "";
}

CfgSource PalworldConfigSource(const std::string& folder) {
  const games::ConfigFile& file = games::ConfigOf("palworld");
  CfgSource s =
      serverSource(folder, pathOf(folder, file), formatText(file.format), schemaOf(file.schema));
  s.Seed = under(folder, {"server", "DefaultPalWorldSettings.ini"});
  return s;
}

std::vector<CfgSource> ConfigSources(const session::Store& store, std::int64_t server_id,
                                     std::string_view game_slug, const std::string& folder) {
  std::vector<CfgSource> out;
  if (base::TrimSpace(folder).empty()) return out;
  const games::ConfigFile& file = games::ConfigOf(game_slug);
  if (file.schema == games::ConfigSchema::kPalworld) {
    out.push_back(PalworldConfigSource(folder));
  } else if (!file.path.empty()) {
    std::string path;
    switch (file.place) {
      case games::ConfigPlace::kPath:
        path = pathOf(folder, file);
        break;
      case games::ConfigPlace::kSearch:
        path = FindHytaleConfig(folder);
        break;
      case games::ConfigPlace::kLiveCfx:
        path = local::FXResolveLiveServerCfg(store, server_id, folder);
        if (path.empty()) path = pathOf(folder, file);
        break;
    }
    out.push_back(
        serverSource(folder, std::move(path), formatText(file.format), schemaOf(file.schema)));
    if (games::IsMinecraftJava(game_slug)) out.back().JavaProperties = true;
  }
  if (file.amxmodx) {
    std::string amxx =
        under(folder, {"server", "cstrike", "addons", "amxmodx", "configs", "amxx.cfg"});
    if (fileExists(folder, amxx)) {
      out.push_back({.ID = "amxx",
                     .Label = "AMX Mod X",
                     .File = amxx,
                     .Format = kFormatFxCfg,
                     .Schema = AmxModXSchema(),
                     .Folder = folder});
    }
  }
  if (std::string geyser = FindGeyserConfig(folder); !geyser.empty()) {
    out.push_back({.ID = "geyser",
                   .Label = "Geyser",
                   .File = std::move(geyser),
                   .Format = kFormatYAML,
                   .Schema = GeyserSchema(),
                   .Folder = folder});
  }
  return out;
}

}  // namespace kv::gameconfig
