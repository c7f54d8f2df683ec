// The plugin and mod catalogue: the one place that knows, for each game it serves, which
// outside catalogue to search, how an entry becomes files in the server folder, which plugin
// type the result carries and what removing it cleans up. The terminal UI's server screen, the
// web panel's plugin routes and the assistant's plugin tool call it; each caller registers a
// successful install with the account itself. Per-game and per-source rules are tables keyed by
// game slug and source name (catalogue.cpp).
//
// A Catalogue is made once by the run mode and handed to its callers; its methods may be called
// from any thread at once. It keeps the Cfx.re forum's caches; nothing else outlives a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/clock.h"
#include "base/context.h"
#include "games/system.h"
#include "base/error.h"
#include "games/system.h"

namespace kv::catalogue {

namespace detail {
struct Services;
}

// Plugin types: what an install wrote, and what Uninstall cleans up for it.
inline constexpr std::string_view kPaperPlugin = "paper-plugin";
inline constexpr std::string_view kForgeMod = "forge-mod";
inline constexpr std::string_view kFabricMod = "fabric-mod";
inline constexpr std::string_view kNeoForgeMod = "neoforge-mod";
inline constexpr std::string_view kUModRustPlugin = "umod-rust-plugin";
inline constexpr std::string_view kFiveMResource = "fivem-resource";
inline constexpr std::string_view kRedMResource = "redm-resource";
inline constexpr std::string_view kValheimMod = "valheim-mod";
inline constexpr std::string_view kValheimBepInEx = "valheim-bepinex";
inline constexpr std::string_view kPalworldPak = "palworld-pak";
inline constexpr std::string_view kPalworldUE4SS = "palworld-ue4ss";
inline constexpr std::string_view kArkMod = "ark-mod";
inline constexpr std::string_view kSatisfactorySML = "satisfactory-sml";
inline constexpr std::string_view kSatisfactoryMod = "satisfactory-mod";
inline constexpr std::string_view kTerrariaMod = "terraria-mod";
inline constexpr std::string_view kGenericMod = "mod";

// One search result and, once resolved, one install request. Passed by value; never stored.
struct CatalogueItem {
  std::string source;       // "modrinth", "umod", "cfxforum", "curated", "curseforge", ...
  std::string external_id;  // the source's own id (Modrinth project id, uMod slug, topic id...)
  std::string slug;         // the source's short name; for forum entries the resource folder
  std::string name;
  std::string description;
  std::string icon_url;
  std::string author;
  std::int64_t downloads = 0;  // forum entries: views, else likes
  std::string content_type;    // "plugin", "mod", "resource", ...
  std::string version;         // filled by the search for some sources, by resolution for others
  std::string download_url;    // empty for Modrinth and forum entries until resolution
  std::string file_name;
  bool is_zip = false;
  std::string website_url;
  std::int64_t curseforge_file_id = 0;
  bool is_paid = false;
  std::string install_unavailable_reason;  // "" when it can be installed

  bool Installable() const { return install_unavailable_reason.empty(); }
};

// What an install wrote: the file or folder relative to the server folder ("/" separators),
// its plugin type and the installed version (may be empty).
struct InstallResult {
  std::string file_path;
  std::string plugin_type;
  std::string version;
};

// One page of a paged search.
struct SearchPage {
  std::vector<CatalogueItem> items;
  bool more = false;
  std::string notice;  // why results are missing or stand in (the forum unavailable); or ""
};

struct Settings {
  // Outside hosts (scheme and host; the paths below them are fixed).
  std::string modrinth_api_url = "https://api.modrinth.com";
  std::string modrinth_site_url = "https://modrinth.com";
  std::string umod_url = "https://umod.org";
  std::string cfx_forum_url = "https://forum.cfx.re";
  std::string github_url = "https://github.com";  // the curated rows' archives, repository links
  std::string github_api_url = "https://api.github.com";
  std::string github_archive_url = "https://codeload.github.com";  // branch archives
  std::string thunderstore_url = "https://thunderstore.io";        // API and web pages
  std::string curseforge_api_url = "https://api.curseforge.com";
  std::string curseforge_web_url = "https://www.curseforge.com";
  std::string steam_api_url = "https://api.steampowered.com";      // the Steam Web API
  std::string steam_community_url = "https://steamcommunity.com";  // Workshop pages
  std::string steamcmd_url = "https://steamcdn-a.akamaihd.net";    // SteamCMD's packages
  std::string ficsit_api_url = "https://api.ficsit.app";           // GraphQL at /v2/query
  std::string ficsit_site_url = "https://ficsit.app";              // mod pages; its host names it

  // Keys; none is built in (the program takes CURSEFORGE_API_KEY and STEAM_WEB_API_KEY).
  std::string curseforge_api_key;
  std::string steam_web_api_key;

  // The BepInEx pack's publisher on Thunderstore, and the loaders' fixed fallback downloads:
  // each is fetched only when its SHA-256 is pinned here, since nobody publishes one beside it.
  std::string bepinex_namespace = "denikson";
  std::string bepinex_fallback_sha256;
  std::string ue4ss_fallback_path =
      "/UE4SS-RE/RE-UE4SS/releases/download/experimental-latest/UE4SS_v3.0.1-1012-gc838a8ac.zip";
  std::string ue4ss_fallback_sha256;

  // The system whose layouts of the games and loaders installs follow (this one; tests lay out
  // the other's).
  games::System system = games::ThisSystem();

  // The SteamCMD folder every server's Workshop downloads share; "": "Kestrova/steamcmd" in the
  // user's cache folder (else the temporary folder). One SteamCMD run may take this long.
  std::string steamcmd_dir;
  std::chrono::seconds workshop_timeout{300};

  // One request, reply body included; a download attempt counts as one request.
  std::chrono::milliseconds request_timeout{120'000};
  // Largest file a download may bring.
  std::uint64_t max_download_bytes = 1ull << 30;
  // Largest archive an install unpacks: entries, and bytes all of them unpack to.
  std::uint64_t max_extract_entries = 20'000;
  std::uint64_t max_extract_bytes = 4ull << 30;
  // Plain-http downloads from the loopback address; only tests set it, for their fakes.
  bool allow_loopback_http = false;
  // The waits of rate limits (downloads, the forum) and the forum cache's clock; tests replace
  // them.
  std::function<Status(const Context&, std::chrono::milliseconds)> sleep;
  std::shared_ptr<const base::Clock> clock = base::SystemClock();
};

// Whether the catalogue serves this server: a game with a catalogue, and for Minecraft a
// loader that minecraftLoader recognises.
bool Supported(const api::Server& server);
// The notice where the catalogue is not available.
std::string UnsupportedMessage(const api::Server& server);
// The Minecraft loader of a server: "paper", "forge", "fabric", "neoforge", or "".
std::string minecraftLoader(const api::Server& server);
// Whether the slug is FiveM or RedM (any case).
bool isCfxGame(std::string_view slug);

class Catalogue {
 public:
  explicit Catalogue(Settings settings = {});
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // One page of results for a free-text query (empty: the source's popular or recent
  // entries); a limit below 1 asks for 30.
  Result<std::vector<CatalogueItem>> Search(const Context& ctx, std::string_view query, int limit,
                                            const api::Server& server) const;
  // A page from `offset` items on. `filter` ("free", "paid", else "all") and `sort` ("top",
  // "hot", else "latest") matter for the forum only; the forum's unavailability is a notice,
  // never an error. Other games have one page.
  Result<SearchPage> SearchPaged(const Context& ctx, std::string_view query,
                                 std::string_view filter, std::string_view sort, int offset,
                                 const api::Server& server, int page_size) const;
  // Installs one entry into the server folder.
  Result<InstallResult> Install(const Context& ctx, const api::Server& server,
                                const CatalogueItem& item) const;
  // Removes what an install recorded, confined to the server folder.
  Status Uninstall(const api::Server& server, const api::InstalledPluginInfo& plugin) const;

  // A forum topic's first post: plain text cut to 220 characters, and its HTML reduced to a
  // subset that is safe to show in a browser.
  Result<std::string> CfxTopicExcerpt(const Context& ctx, std::string_view topic_id) const;
  Result<std::string> CfxTopicCookedHTML(const Context& ctx, std::string_view topic_id) const;

  struct Impl;

 private:
  // The update checker works with the same outside services.
  friend class UpdateChecker;
  const detail::Services& services() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::catalogue
