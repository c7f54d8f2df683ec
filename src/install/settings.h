// Settings of the installers: where the outside services live and the limits they work within.
// A plain record; an Installer (install.h) holds one for its lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::install {

struct Settings {
  // Base addresses; the request paths below them are fixed.
  std::string mojang_meta_url = "https://piston-meta.mojang.com";  // version manifest
  std::string paper_api_url = "https://fill.papermc.io";           // Paper download API (v3)
  std::string purpur_api_url = "https://api.purpurmc.org";         // Purpur API (v2)
  std::string fabric_meta_url = "https://meta.fabricmc.net";       // Fabric meta API (v2)
  std::string cfx_server_data_url = "https://github.com";          // cfx-server-data archive
  std::string steamcmd_url = "https://steamcdn-a.akamaihd.net";    // SteamCMD's Windows zip
  std::string vc_redist_url = "https://aka.ms";                    // Visual C++ runtimes
  std::string directx_url = "https://download.microsoft.com";      // DirectX June 2010
  std::string cfx_docs_url = "https://docs.fivem.net";             // server artifact page
  // Origins (scheme and host) an FXServer artifact may be downloaded from; anything else on the
  // artifact page is refused.
  std::vector<std::string> cfx_artifact_origins = {"https://runtime.fivem.net",
                                                   "https://download.cfx.re", "https://cdn.cfx.re"};
  std::string bedrock_api_url = "https://net-secondary.web.minecraft-services.net";
  std::string bedrock_archive_url = "https://www.minecraft.net";  // release archives

  // Add-ons and modpack catalogues.
  std::string curseforge_api_url = "https://api.curseforge.com";
  // CurseForge asks every caller for a key; CURSEFORGE_API_KEY in the environment wins over this.
  // With neither, CurseForge is left out.
  std::string curseforge_api_key;
  std::string modrinth_api_url = "https://api.modrinth.com";
  std::string modrinth_site_url = "https://modrinth.com";  // project pages

  // A download that receives no byte for this long ends with an error.
  std::chrono::milliseconds download_idle_timeout{60'000};
  // Most bytes one archive extraction may write.
  std::uint64_t max_extract_bytes = 8ull << 30;
  // Password for Valheim (world) and Rust (RCON) launch arguments shown as examples; an install
  // always makes its own.
  std::string default_game_password = "swapthis";
};

}  // namespace kv::install
