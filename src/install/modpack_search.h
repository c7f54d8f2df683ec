// Modpack search for the create screens: the shared catalogue search (sources/modpacks.h) with
// the installer's Modrinth and CurseForge clients. Thread-safe.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "install/install.h"
#include "sources/modpacks.h"

namespace kv::install {

using ModpackPage = sources::ModpackPage;
using sources::clampPageSize;
using sources::ToJson;

// One merged page of at most `limit` items (below 1: 30) from position `offset` (negative: 0)
// of each catalogue's own result list (sources::SearchModpacks). CurseForge is asked only with
// a key.
Result<ModpackPage> SearchModpacks(const Installer& in, const Context& ctx, std::string_view query,
                                   int offset, int limit);

}  // namespace kv::install
