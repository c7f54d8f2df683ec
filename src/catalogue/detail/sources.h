// The catalogue's sources: searches, resolution and installs per outside catalogue, over the
// shared clients of sources/. Internal to the catalogue (the tests call them directly).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "archive/archive.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/catalogue.h"
#include "sources/cfxforum.h"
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
// Installs a FiveM or RedM resource entry (curated or from the forum).
Result<InstallResult> installCfxResource(const Services& s, const Context& ctx,
                                         const std::string& root, std::string_view plugin_type,
                                         const CatalogueItem& item);

}  // namespace kv::catalogue::detail
