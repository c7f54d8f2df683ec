// Hytale servers: only the official downloader and the scripts around it are installed; the
// first start fetches the game server (the downloader may ask the user to sign in then).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "install/install.h"

namespace kv::install::detail {

// The scripts of a Hytale folder for the game port; lines end in a line feed only.
std::string hytaleStartBat(int port);
std::string hytaleUpdateBat();
std::string hytaleStartSh(int port);
std::string hytaleUpdateSh();

kv::Result<InstallResult> installHytale(const Installer& in, const Context& ctx,
                                        const Progress& progress, const Options& opts);

}  // namespace kv::install::detail
