// The catalogue's sources: searches, resolution and installs per outside catalogue, over the
// shared clients of sources/. Internal to the catalogue (the tests call them directly).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "archive/archive.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/catalogue.h"
#include "sources/cfxforum.h"
#include "sources/curseforge.h"
#include "sources/http.h"
#include "sources/modrinth.h"
#include "sources/umod.h"

namespace kv::catalogue::detail {

// What every source works with; owned by the Catalogue.
struct Services {
  const Settings& settings;
  const sources::Http& http;
  const sources::Modrinth& modrinth;
  const sources::UMod& umod;
  sources::CfxForum& forum;
  const sources::CurseForge& curseforge;

  archive::Limits ExtractLimits() const;
};

// Modrinth. The loader is "paper", "forge", "fabric" or "neoforge".
Result<std::vector<CatalogueItem>> searchModrinth(const Services& s, const Context& ctx,
                                                  std::string_view loader, std::string_view query,
                                                  int limit);
// The entry with its version, download address and file name filled in, and the hash that
// Modrinth published for the file.
struct ResolvedFile {
  CatalogueItem item;
  sources::FileHash hash;
};
Result<ResolvedFile> resolveModrinth(const Services& s, const Context& ctx, std::string_view loader,
                                     std::string_view game_version, const CatalogueItem& item);

// uMod (Rust).
Result<std::vector<CatalogueItem>> searchUMod(const Services& s, const Context& ctx,
                                              std::string_view query, int limit);

// The built-in FiveM and RedM frameworks; no request is made.
std::vector<CatalogueItem> searchCurated(const Settings& settings, std::string_view game_slug,
                                         std::string_view query, int limit);

// Downloads the entry's file into `subfolder` of the server folder (checked against `hash`
// when given). The result names the file with "/" separators.
Result<InstallResult> installSingleFile(const Services& s, const Context& ctx,
                                        const std::string& root, std::string_view subfolder,
                                        std::string_view plugin_type, const CatalogueItem& item,
                                        const sources::FileHash& hash = {});

// The Cfx.re forum as a catalogue: one page of a release category's listing, or of a search in
// it. Never fails: problems become the notice, with the curated rows standing in.
SearchPage searchCfxForum(const Services& s, const Context& ctx, std::string_view game_slug,
                          std::string_view query, std::string_view filter, int offset,
                          std::string_view sort, int page_size);
// The result when the forum could not be read.
SearchPage cfxUnavailable(const Settings& settings, std::string_view game_slug, const Error& err,
                          std::string_view query, std::string_view filter, int offset,
                          int page_size);
// The catalogue entry of one topic.
CatalogueItem cfxItem(const sources::CfxForum& forum,
                      const std::map<std::int64_t, sources::CfxUser>& users_by_id,
                      const std::map<std::int64_t, sources::CfxUser>& users_by_topic, bool paid,
                      const sources::CfxTopic& topic);
// The resource folder name made from a forum slug.
std::string cfxResourceName(std::string_view slug);

// Where a FiveM or RedM server keeps its resources: server-data/resources, or "resources" in
// the data folder of an imported server; the server folder's own "resources" when the chosen
// folder is missing and that one is there.
std::string cfxResourcesFolder(const std::string& root);
// Installs a FiveM or RedM resource entry (curated or from the forum): the archive unpacked
// without its wrapper into the resources folder (replacing an earlier version only once the new
// one is unpacked whole), and its ensure line.
Result<InstallResult> installCfxResource(const Services& s, const Context& ctx,
                                         const std::string& root, std::string_view plugin_type,
                                         const CatalogueItem& item,
                                         const sources::FileHash& hash = {});
// A forum entry with the download its release post links: an uploaded zip, else the archive of
// the GitHub repository it links (with the digest GitHub publishes for a release asset).
Result<ResolvedFile> resolveCfxForumItem(const Services& s, const Context& ctx,
                                         const CatalogueItem& item);
// A GitHub repository's download: the latest release's first zip asset (with the digest GitHub
// publishes for it), else its source archive, else the default branch's archive. An empty
// address when nothing was found.
struct GithubDownload {
  std::string url;
  sources::FileHash hash;
};
GithubDownload resolveGithubDownload(const Services& s, const Context& ctx, std::string_view owner,
                                     std::string_view repo);
// The server.cfg the ensure lines live in: the import record's, else server-data/server.cfg,
// else server.cfg; "" when there is none.
std::string cfxServerCfg(const std::string& root);
// Adds "ensure <name>" after the last ensure line (or at the end) unless the file has it; a
// server.cfg that cannot be read or replaced is an error and keeps its lines.
Status addEnsure(const std::string& root, std::string_view name);
// Removes every ensure line of exactly this resource.
Status removeEnsure(const std::string& root, std::string_view name);
// The same rules on the file's text.
std::string withEnsure(std::string_view text, std::string_view name);
std::string withoutEnsure(std::string_view text, std::string_view name);

// Thunderstore (Valheim).
Result<std::vector<CatalogueItem>> searchThunderstoreValheim(const Services& s, const Context& ctx,
                                                             std::string_view query, int limit);
// The latest download address and version number of a package.
struct ThunderstoreLatest {
  std::string download_url;
  std::string version;
};
Result<ThunderstoreLatest> resolveThunderstore(const Services& s, const Context& ctx,
                                               std::string_view ns, std::string_view name);
// A package into the Valheim server's BepInEx folder (the BepInEx pack itself: the loader).
Result<InstallResult> installValheimMod(const Services& s, const Context& ctx,
                                        const std::string& root, const CatalogueItem& item);
// Where a package's archive entry goes below the BepInEx folder, for the mod folder `mod`.
std::optional<std::string> thunderstoreTarget(std::string_view name, std::string_view mod);
// Lays a package archive out below server/BepInEx of the server folder `root`, reached without
// following links; the mod folder's path.
Result<std::string> extractThunderstoreMod(const Services& s, const Context& ctx,
                                           const std::string& archive_path,
                                           const std::string& root, std::string_view mod);
// BepInEx in the layout of this system in the Valheim server folder `root` (its game files in
// "server"); with `force` laid out again. Where it brings a start script, that is made
// executable and the server's start.sh runs the game through it.
Status ensureBepInEx(const Services& s, const Context& ctx, const std::string& root, bool force);

// CurseForge (Palworld and ARK: Survival Ascended).
Result<std::vector<CatalogueItem>> searchCurseForgePalworld(const Services& s, const Context& ctx,
                                                            std::string_view query, int limit);
Result<std::vector<CatalogueItem>> searchCurseForgeArkAscended(const Services& s,
                                                               const Context& ctx,
                                                               std::string_view query, int limit);
// A Palworld pak mod into ~mods, or a UE4SS mod (with the loader when missing).
Result<InstallResult> installPalworldMod(const Services& s, const Context& ctx,
                                         const std::string& root, const CatalogueItem& item);
// The folder name a UE4SS mod without its own gets: "better-pal-stats" gives BetterPalStats.
std::string deriveModName(const CatalogueItem& item);
bool isPakEntry(std::string_view name);
bool ue4ssMarker(std::string_view name);
// An ARK mod id into activemods.txt and the start scripts; nothing is downloaded.
Result<InstallResult> installArkAscendedMod(const std::string& root, const CatalogueItem& item);
// The id out of activemods.txt and the start scripts.
void removeArkActiveMod(const std::string& root, std::string_view id);
// The active mod ids of activemods.txt (numbers only, each once, in file order).
std::vector<std::string> readArkActiveMods(const std::string& root);
// A start script's text with its "-mods=" argument set to `ids` (removed when there are none).
std::string withArkModsArgument(std::string_view script, const std::vector<std::string>& ids);

// The Steam Workshop (Terraria with tModLoader).
Result<std::vector<CatalogueItem>> searchSteamWorkshopTerraria(const Services& s,
                                                               const Context& ctx,
                                                               std::string_view query, int limit);
// SteamCMD downloads the item into the shared folder; its newest .tmod goes into Mods, enabled.
Result<InstallResult> installTerrariaWorkshopMod(const Services& s, const Context& ctx,
                                                 const std::string& root,
                                                 const CatalogueItem& item);
// The name out of Mods/enabled.json below the server folder `root`.
void removeTerrariaEnabled(const std::string& root, std::string_view name);
// The newest .tmod below an item's folder ("" when there is none); ranks compare the holding
// folder's dotted version as a list of numbers, the later file in name order winning a tie.
std::string newestTmod(const std::string& item_dir, std::string_view item_id);
// The SteamCMD folder the Workshop downloads share.
std::string sharedSteamCmdDir(const Settings& settings);

// The ficsit mod repository (Satisfactory).
Result<std::vector<CatalogueItem>> searchFicsitSatisfactory(const Services& s, const Context& ctx,
                                                            std::string_view query, int limit);
// A mod's newest Windows dedicated-server build into FactoryGame/Mods (SML first when missing).
Result<InstallResult> installSatisfactoryMod(const Services& s, const Context& ctx,
                                             const std::string& root, const CatalogueItem& item);

}  // namespace kv::catalogue::detail
