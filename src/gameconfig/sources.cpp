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
  fs::path p(folder);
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

// Games whose file has a fixed place in the server folder.
struct fixedSource {
  std::string_view slug;
  std::initializer_list<const char*> path;
  const char* format;
  std::vector<CfgField> (*schema)();
};
const fixedSource kFixed[] = {
    {"minecraft", {"server.properties"}, kFormatProperties, MinecraftJavaSchema},
    {"minecraft_bedrock", {"server.properties"}, kFormatProperties, MinecraftBedrockSchema},
    {"terraria", {"serverconfig.txt"}, kFormatProperties, TerrariaSchema},
    {"cs2", {"server", "game", "csgo", "cfg", "server.cfg"}, kFormatFxCfg, CS2Schema},
    {"cs16", {"server", "cstrike", "server.cfg"}, kFormatFxCfg, CS16Schema},
    {"gmod", {"server", "garrysmod", "cfg", "server.cfg"}, kFormatFxCfg, GmodSchema},
};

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
  // The Windows build reads WindowsServer, the Linux build (PalServer.sh) LinuxServer; the start
  // script of this system's kind runs its own build.
  const char* build =
      platform::NativeScriptKind() == platform::ScriptKind::Batch ? "WindowsServer" : "LinuxServer";
  CfgSource s = serverSource(
      folder, under(folder, {"server", "Pal", "Saved", "Config", build, "PalWorldSettings.ini"}),
      kFormatPalIni, PalworldSchema());
  s.Seed = under(folder, {"server", "DefaultPalWorldSettings.ini"});
  return s;
}

std::vector<CfgSource> ConfigSources(std::int64_t server_id, std::string_view game_slug,
                                     const std::string& folder) {
  std::vector<CfgSource> out;
  if (base::TrimSpace(folder).empty()) return out;
  for (const auto& f : kFixed) {
    if (f.slug == game_slug)
      out.push_back(serverSource(folder, under(folder, f.path), f.format, f.schema()));
  }
  if (games::IsMinecraftJava(game_slug) && !out.empty()) out.back().JavaProperties = true;
  if (game_slug == "cs16") {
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
  } else if (game_slug == "hytale") {
    out.push_back(serverSource(folder, FindHytaleConfig(folder), kFormatJSON, HytaleSchema()));
  } else if (game_slug == "palworld") {
    out.push_back(PalworldConfigSource(folder));
  } else if (games::IsCfx(game_slug)) {
    std::string cfg = local::FXResolveLiveServerCfg(server_id, folder);
    if (cfg.empty()) cfg = under(folder, {"server-data", "server.cfg"});
    out.push_back(serverSource(folder, std::move(cfg), kFormatFxCfg, FivemSchema()));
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
