// Internals of the modpack search, open to tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "install/install.h"
#include "install/modpack_search.h"

namespace kv::install::detail {

// What one catalogue gives the merge.
struct SourcePage {
  std::vector<ModpackItem> items;
  bool more = false;
};

// `params` encoded as a form, keys in alphabetical order.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& params);

Result<SourcePage> searchCurseForgeModpacks(const Installer& in, const Context& ctx,
                                            std::string_view query, int offset, int page_size);
Result<SourcePage> searchModrinthModpacks(const Installer& in, const Context& ctx,
                                          std::string_view query, int offset, int page_size);

// At most `limit` items, alternating CurseForge and Modrinth, each name (trimmed, lower-cased)
// once and never empty; `more` when either catalogue has more or left items unread. A failed
// catalogue adds nothing; when both failed, the CurseForge error.
Result<ModpackPage> mergeModpackPages(const Result<SourcePage>& curseforge,
                                      const Result<SourcePage>& modrinth, int limit);

}  // namespace kv::install::detail
