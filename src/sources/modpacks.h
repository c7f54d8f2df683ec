// Modpack search: CurseForge and Modrinth asked at once for one page each, merged into one page
// that alternates between them and holds each name once. Thread-safe; every call owns its two
// catalogue threads and joins them before it returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "sources/curseforge.h"
#include "sources/modrinth.h"

namespace kv::sources {

// One modpack chosen by the user; the Minecraft installer passes it on to the modpack installer.
struct ModpackItem {
  std::string source;          // "source": "curseforge" or "modrinth"
  std::string external_id;     // "externalId"
  std::string slug;            // "slug"
  std::string name;            // "name"
  std::string description;     // "description"
  std::string icon_url;        // "iconUrl"
  std::string author;          // "author"
  std::int64_t downloads = 0;  // "downloads"
  std::string website_url;     // "websiteUrl"
};

struct ModpackPage {
  std::vector<ModpackItem> items;
  bool more = false;  // either catalogue has results beyond this page
  // A sentence for the user when a catalogue was left out (no CurseForge key); "" otherwise.
  std::string notice;
};

// Every field, empty ones included.
base::Json ToJson(const ModpackItem& item);

// `n` limited to 1..50.
int clampPageSize(int n);

// One merged page of at most `limit` items (below 1: 30) from position `offset` (negative: 0)
// of each catalogue's own result list. Without a CurseForge key only Modrinth is asked and the
// notice says so. When one catalogue fails the other's items come back alone; when both fail,
// the CurseForge error.
Result<ModpackPage> SearchModpacks(const Context& ctx, const Modrinth& modrinth,
                                   const CurseForge& curseforge, std::string_view query, int offset,
                                   int limit);

// What one catalogue gives the merge.
struct SourcePage {
  std::vector<ModpackItem> items;
  bool more = false;
};

Result<SourcePage> searchCurseForgeModpacks(const CurseForge& curseforge, const Context& ctx,
                                            std::string_view query, int offset, int page_size);
Result<SourcePage> searchModrinthModpacks(const Modrinth& modrinth, const Context& ctx,
                                          std::string_view query, int offset, int page_size);

// At most `limit` items, alternating CurseForge and Modrinth, each name (trimmed, lower-cased)
// once and never empty; `more` when either catalogue has more or left items unread. A failed
// catalogue adds nothing; when both failed, the CurseForge error.
Result<ModpackPage> mergeModpackPages(const Result<SourcePage>& curseforge,
                                      const Result<SourcePage>& modrinth, int limit);

}  // namespace kv::sources
