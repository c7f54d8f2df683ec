// Terraria servers: the newest vanilla dedicated server and the newest tModLoader side by side in
// one folder, with a start.bat that runs tModLoader when it is there and the vanilla server
// otherwise.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "install/install.h"

namespace kv::install::detail {

// The file name of the newest dedicated-server archive ("terraria-server-1449.zip").
kv::Result<std::string> latestTerrariaServerName(const Installer& in, const Context& ctx);
// The download address of the newest tModLoader archive; the fixed latest-release address when
// the release cannot be read. Never fails.
std::string latestTModLoaderZipURL(const Installer& in, const Context& ctx);
// Something exists at the path and it is not a folder.
bool isFile(const std::string& path);
// The start.bat of a Terraria folder (CRLF lines); the game's default port when 0 or less.
std::string buildTerrariaStartBat(int port);
// The same choice for Linux, as start.sh: tModLoader (its bundled runtime, its launch
// utilities, then dotnet from the PATH), else the vanilla Linux server.
std::string buildTerrariaStartSh(int port);

kv::Result<InstallResult> installTerraria(const Installer& in, const Context& ctx,
                                          const Progress& progress, const Options& opts);

}  // namespace kv::install::detail
