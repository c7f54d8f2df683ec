// The update checker's catalogue look-ups and name rules. Internal to the catalogue (the tests
// call them directly).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "catalogue/detail/sources.h"
#include "catalogue/updates.h"

namespace kv::catalogue::detail {

// A name lower-cased with only a-z and 0-9 kept.
std::string normalizeName(std::string_view name);
// Both normalised names are non-empty and equal, or the shorter (4 characters at least) lies in
// the longer and has at least 0.6 of its length.
bool sameThing(std::string_view a, std::string_view b);
// The mod id as a catalogue slug ("fabric_api" gives "fabric-api"); "" when it cannot be one.
std::string slugCandidate(std::string_view mod_id);

// The catalogue project found for a row.
struct updProjectRef {
  std::string source;  // "modrinth" or "curseforge"
  std::string external_id;
  std::string slug;
  std::string icon_url;
  std::string project_url;
  bool by_mod_id = false;
};

// The newest file of a project.
struct updLatestFile {
  std::string version;
  std::string download_url;
  std::string file_name;
  PublishedHash hash;
};

// Modrinth: a project by slug, a name search, and the newest file for a loader and the
// Minecraft version's family (no filter for a blank version). A failed request finds nothing.
std::optional<updProjectRef> modrinthProject(const Services& s, const Context& ctx,
                                             std::string_view slug);
std::optional<updProjectRef> modrinthSearch(const Services& s, const Context& ctx,
                                            std::string_view loader, std::string_view name);
std::optional<updLatestFile> latestModrinth(const Services& s, const Context& ctx,
                                            std::string_view project_id, std::string_view loader,
                                            std::string_view mc_version);

// CurseForge (Minecraft, game 432), through the keyed client. A failed request, or no key,
// finds nothing.
std::vector<base::Json> cfSearch(const Services& s, const Context& ctx,
                                 const std::vector<std::pair<std::string, std::string>>& params);
std::optional<updProjectRef> cfProjectRef(const base::Json& mod);
std::optional<updProjectRef> curseForgeBySlug(const Services& s, const Context& ctx,
                                              std::string_view loader, std::string_view slug);
std::optional<updProjectRef> curseForgeSearch(const Services& s, const Context& ctx,
                                              std::string_view loader, std::string_view name);
std::vector<base::Json> cfModFiles(const Services& s, const Context& ctx, std::int64_t mod_id,
                                   const std::vector<std::pair<std::string, std::string>>& params);
std::optional<updLatestFile> latestCurseForge(const Services& s, const Context& ctx,
                                              std::string_view mod_id, std::string_view loader,
                                              std::string_view mc_version);

// The project of a jar: its mod id as a slug on Modrinth then CurseForge, else its name searched
// on Modrinth then CurseForge.
std::optional<updProjectRef> findProject(const Services& s, const Context& ctx,
                                         std::string_view mod_id, std::string_view name,
                                         std::string_view loader);

// Fills one row: its project (when it must be searched), its newest file and the comparison.
void resolve(const Services& s, const Context& ctx, AddonUpdate& row, std::string_view loader,
             std::string_view mc_version);

// The state of the first registered modpack; nothing when none is registered.
std::optional<ModpackUpdate> checkModpackCore(const Services& s, const Context& ctx,
                                              std::string_view loader,
                                              const std::vector<RegisteredAddon>& addons);

}  // namespace kv::catalogue::detail
