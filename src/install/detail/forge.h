// The Forge and NeoForge installers and the pieces the modpack installer shares with them.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "install/install.h"

namespace kv::install::detail {

// Installs Forge for a Minecraft version and build (empty: the recommended one) and completes the
// folder; returns the Minecraft version installed.
kv::Result<std::string> installForge(const Installer& in, const Context& ctx,
                                     const std::string& dir, std::string_view mc_version,
                                     std::string_view build, const Progress& progress);
// Installs a NeoForge version (empty or "latest": the newest stable one); returns it.
kv::Result<std::string> installNeoForge(const Installer& in, const Context& ctx,
                                        const std::string& dir, std::string_view version,
                                        const Progress& progress);
// The build part of a Forge version ("1.20.1-47.2.0" gives "47.2.0").
std::string forgeBuildOf(std::string_view forge_version);
// The Java executable the loader installers run.
kv::Result<std::string> resolveJava();
// start.bat and start.sh for a folder laid out by the Forge or NeoForge installer.
Status writeForgeStartScripts(const std::string& dir);

}  // namespace kv::install::detail
