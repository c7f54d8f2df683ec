// Minecraft Java version lists, as the create-server and version screens offer them per loader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kv::install {

// The versions the loader's source offers, newest first: "paper", "purpur", "fabric" (game
// versions) and the vanilla manifest for every other loader. Snapshots matter for vanilla and
// Fabric only.
kv::Result<std::vector<std::string>> MinecraftVersions(const Context& ctx, std::string_view loader,
                                                       bool include_snapshots);

}  // namespace kv::install
