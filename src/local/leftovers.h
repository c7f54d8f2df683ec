// The program's own staging items inside server folders: a save, copy, archive, upload,
// extraction, deletion, restore or assistant patch works under a hidden ".kestrova-…" name and moves the result
// into place. A run that is killed meanwhile leaves such items behind; the next start of the
// daemon removes them. Removal of a tree takes time in proportion to its items whatever its
// depth, and stops when its context ends. Thread-safe (no state).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/confined.h"

namespace kv::local {

// Names that begin with one of these are staging items of an operation that was under way.
inline constexpr std::string_view kStagingPrefixes[] = {
    ".kestrova-upload-",  ".kestrova-write-",  ".kestrova-copy-",    ".kestrova-archive-",
    ".kestrova-extract-", ".kestrova-delete-", ".kestrova-restore-", ".kestrova-ai-",
};
// Items an extraction or upload moved aside while it replaced them: one may be the only copy
// of what stood there, so these are never removed as leftovers.
inline constexpr std::string_view kSetAsidePrefix = ".kestrova-extract-backup-";

// Whether a name is that of a staging item (and not of an item set aside).
bool IsStagingName(std::string_view name);

// Removes `rel` below `dir` with everything in it; links are removed, never followed. A folder
// found inside a folder of the tree is first moved up into the tree's top folder under a fresh
// ".kestrova-delete-" name, so that no step names more than two levels below the top. Items
// that vanish meanwhile count as removed. The end of `ctx` stops it between items with the
// context's error.
Status RemoveTree(const Context& ctx, const platform::ConfinedDir& dir, const std::string& rel);

// Removes the staging items in the folder `folder` and the folders below it (links are not
// followed, no more than `max_depth` levels down) whose last change lies before `before`
// (Unix seconds): those of this run are newer. The number of items removed; the walk goes on
// past items it cannot remove and stops when `ctx` ends.
std::uint64_t RemoveStagingLeftovers(const Context& ctx, const std::string& folder,
                                     std::int64_t before, std::size_t max_depth = 64);

}  // namespace kv::local
