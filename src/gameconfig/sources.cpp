// Which files of a server the editor offers, per game slug.
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include "base/strings.h"
#include "gameconfig/gameconfig.h"
#include "gameconfig/schemas.h"
#include "local/fx.h"

namespace kv::gameconfig {
namespace {

namespace fs = std::filesystem;

// The path can be examined and is not a folder.
bool fileExists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::directory;
}

std::string under(const std::string& folder, std::initializer_list<const char*> parts) {
  fs::path p(folder);
  for (const char* part : parts) p /= part;
  return p.string();
}

CfgSource serverSource(std::string file, const char* format, std::vector<CfgField> schema) {
  return {.ID = "server",
          .Label = "Server Config",
          .File = std::move(file),
          .Format = format,
          .Schema = std::move(schema)};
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
    if (fileExists(p)) return p;
  }
  if (std::string p = under(folder, {"config.json"}); fileExists(p)) return p;
  return under(folder, {"Server", "config.json"});
}

std::string FindGeyserConfig(const std::string& folder) {
  for (const char* sub : {"plugins", "config"}) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(fs::path(folder) / sub, ec), end; !ec && it != end;
         it.increment(ec)) {
      entries.push_back(it->path());
    }
    if (ec) continue;
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    for (const auto& entry : entries) {
      if (!entry.filename().string().starts_with("Geyser-")) continue;
      std::error_code dir_ec;
      if (!fs::is_directory(entry, dir_ec)) continue;
      fs::path cfg = entry / "config.yml";
      if (fileExists(cfg)) return cfg.string();
    }
  }
  return "";
}

CfgSource PalworldConfigSource(const std::string& folder) {
  CfgSource s = serverSource(
      under(folder, {"server", "Pal", "Saved", "Config", "WindowsServer", "PalWorldSettings.ini"}),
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
      out.push_back(serverSource(under(folder, f.path), f.format, f.schema()));
  }
  if (game_slug == "cs16") {
    std::string amxx =
        under(folder, {"server", "cstrike", "addons", "amxmodx", "configs", "amxx.cfg"});
    if (fileExists(amxx)) {
      out.push_back({.ID = "amxx",
                     .Label = "AMX Mod X",
                     .File = amxx,
                     .Format = kFormatFxCfg,
                     .Schema = AmxModXSchema()});
    }
  } else if (game_slug == "hytale") {
    out.push_back(serverSource(FindHytaleConfig(folder), kFormatJSON, HytaleSchema()));
  } else if (game_slug == "palworld") {
    out.push_back(PalworldConfigSource(folder));
  } else if (game_slug == "fivem" || game_slug == "redm") {
    std::string cfg = local::FXResolveLiveServerCfg(server_id, folder);
    if (cfg.empty()) cfg = under(folder, {"server-data", "server.cfg"});
    out.push_back(serverSource(std::move(cfg), kFormatFxCfg, FivemSchema()));
  }
  if (std::string geyser = FindGeyserConfig(folder); !geyser.empty()) {
    out.push_back({.ID = "geyser",
                   .Label = "Geyser",
                   .File = std::move(geyser),
                   .Format = kFormatYAML,
                   .Schema = GeyserSchema()});
  }
  return out;
}

}  // namespace kv::gameconfig
