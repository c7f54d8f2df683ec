// Modpack search: CurseForge and Modrinth asked at once for one page each, merged into one page
// that alternates between them and holds each name once. Thread-safe; every call owns its two
// catalogue threads and joins them before it returns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "install/install.h"

namespace kv::install {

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
// of each catalogue's own result list. When one catalogue fails the other's items come back
// alone; when both fail, the CurseForge error.
Result<ModpackPage> SearchModpacks(const Installer& in, const Context& ctx, std::string_view query,
                                   int offset, int limit);

}  // namespace kv::install
