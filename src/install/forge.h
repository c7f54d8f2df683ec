// Forge and NeoForge: which versions exist (from their maven repositories, cached) and which one a
// server folder holds. The version screens, reinstall and loader upgrade, and the modpack
// installer read these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "install/install.h"

namespace kv::install {

// The Minecraft part of a Forge version ("1.20.1-47.2.0" gives "1.20.1").
std::string ForgeMcOf(std::string_view forge_version);
// Minecraft versions that have Forge builds, newest first.
kv::Result<std::vector<std::string>> ForgeMinecraftVersions(const Installer& in,
                                                            const Context& ctx);
// The Forge builds of one Minecraft version, newest first; empty when the maven cannot be read.
std::vector<std::string> ForgeBuildsFor(const Installer& in, const Context& ctx,
                                        std::string_view mc_version);
// The loader version installed in a server folder, or empty.
std::string DetectForgeVersion(const std::string& dir);
std::string DetectNeoForgeVersion(const std::string& dir);

// The Minecraft version a NeoForge version is built for.
std::string NeoForgeMcVersion(std::string_view neo_version);
kv::Result<std::vector<std::string>> NeoForgeMinecraftVersions(const Installer& in,
                                                               const Context& ctx);
// The NeoForge versions for one Minecraft version, newest first; empty when none can be read.
std::vector<std::string> NeoForgeBuildsFor(const Installer& in, const Context& ctx,
                                           std::string_view mc_version);

}  // namespace kv::install
