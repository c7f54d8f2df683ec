#include "install/modpack_search.h"

namespace kv::install {

Result<ModpackPage> SearchModpacks(const Installer& in, const Context& ctx, std::string_view query,
                                   int offset, int limit) {
  return sources::SearchModpacks(ctx, in.Modrinth(), in.CurseForge(), query, offset, limit);
}

}  // namespace kv::install
