// Settings of the installers: where the outside services live and the limits they work within.
// A plain record; an Installer (install.h) holds one for its lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kv::install {

struct Settings {
  // Base addresses; the request paths below them are fixed.
  std::string mojang_meta_url = "https://piston-meta.mojang.com";  // version manifest
  std::string paper_api_url = "https://fill.papermc.io";           // Paper download API (v3)
  std::string purpur_api_url = "https://api.purpurmc.org";         // Purpur API (v2)
  std::string fabric_meta_url = "https://meta.fabricmc.net";       // Fabric meta API (v2)
  std::string cfx_server_data_url = "https://github.com";          // cfx-server-data archive

  // A download that receives no byte for this long ends with an error.
  std::chrono::milliseconds download_idle_timeout{60'000};
  // Most bytes one archive extraction may write.
  std::uint64_t max_extract_bytes = 8ull << 30;
  // Password put into the default launch arguments of Valheim (world) and Rust (RCON).
  std::string default_game_password = "swapthis";
};

}  // namespace kv::install
