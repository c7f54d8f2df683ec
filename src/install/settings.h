// Settings of the installers: where the outside services live and the limits they work within.
// A plain record; an Installer (install.h) holds one for its lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "local/java.h"

namespace kv::install {

struct Settings {
  // Base addresses; the request paths below them are fixed.
  std::string mojang_meta_url = "https://piston-meta.mojang.com";  // version manifest
  std::string paper_api_url = "https://fill.papermc.io";           // Paper download API (v3)
  std::string purpur_api_url = "https://api.purpurmc.org";         // Purpur API (v2)
  std::string fabric_meta_url = "https://meta.fabricmc.net";       // Fabric meta API (v2)
  std::string cfx_server_data_url = "https://github.com";          // cfx-server-data archive
  std::string steamcmd_url = "https://steamcdn-a.akamaihd.net";    // SteamCMD's packages
  std::string vc_redist_url = "https://aka.ms";                    // Visual C++ runtimes
  std::string directx_url = "https://download.microsoft.com";      // DirectX June 2010
  std::string cfx_docs_url = "https://docs.fivem.net";             // server artifact page
  // Origins (scheme and host) an FXServer artifact may be downloaded from; anything else on the
  // artifact page is refused.
  std::vector<std::string> cfx_artifact_origins = {"https://runtime.fivem.net",
                                                   "https://download.cfx.re", "https://cdn.cfx.re"};
  std::string bedrock_api_url = "https://net-secondary.web.minecraft-services.net";
  std::string bedrock_archive_url = "https://www.minecraft.net";  // release archives

  // Forge and NeoForge
  std::string forge_maven_url = "https://maven.minecraftforge.net";  // metadata and installers
  std::string forge_files_url = "https://files.minecraftforge.net";  // promotions
  std::string neoforge_maven_url = "https://maven.neoforged.net";    // version API and installers
  // Where the loader installers' Java 21 is looked for and fetched from.
  local::JavaSettings loader_java;

  // Terraria, tModLoader, Hytale, cross-play
  std::string terraria_url = "https://terraria.org";      // server names and archives
  std::string github_api_url = "https://api.github.com";  // tModLoader's latest release
  std::string github_url = "https://github.com";          // release asset downloads
  std::string hytale_downloader_url = "https://downloader.hytale.com";
  std::string geyser_api_url = "https://download.geysermc.org";  // Geyser and Floodgate builds

  // Web server and starters. The starters run these versions of the project generators, so
  // that a new release of one cannot change (or break) what an install runs; "" takes the
  // newest.
  std::string composer_url = "https://getcomposer.org";  // composer.phar and its checksum
  std::string next_app_version = "16.4.3";               // create-next-app
  std::string vite_version = "9.4.1";                    // create-vite
  std::string codeigniter_version = "^4.6";              // codeigniter4/appstarter
  std::string laravel_version = "^12.0";                 // laravel/laravel

  // Modpack catalogues and installs. The catalogue APIs (their version paths below the base); the
  // web site that serves a CurseForge file when the API gives no address. No CurseForge key is
  // built in (the program takes CURSEFORGE_API_KEY); without one CurseForge installs are refused.
  std::string curseforge_api_url = "https://api.curseforge.com";
  std::string curseforge_api_key;
  std::string modrinth_api_url = "https://api.modrinth.com";
  std::string curseforge_web_url = "https://www.curseforge.com";
  // Pack files come over https only; tests may also fetch them over http from 127.0.0.1.
  bool modpack_allow_loopback_http = false;
  std::string modrinth_site_url = "https://modrinth.com";  // Modrinth project pages

  // A download that receives no byte for this long ends with an error.
  std::chrono::milliseconds download_idle_timeout{60'000};
  // Most bytes one archive extraction may write.
  std::uint64_t max_extract_bytes = 8ull << 30;
  // Password for Valheim (world) and Rust (RCON) launch arguments shown as examples; an install
  // always makes its own.
  std::string default_game_password = "swapthis";
};

}  // namespace kv::install
