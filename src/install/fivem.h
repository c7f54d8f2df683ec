// FiveM and RedM servers (FXServer): the current recommended artifact from the Cfx.re download
// page, the default server data, server.cfg and start.bat. FiveM comes as Legacy (7z) or
// Enhanced (zip); RedM is always Legacy.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "install/install.h"

namespace kv::install {

// The Cfx.re server key goes into a server.cfg line: anything but letters, digits, "-" and "_"
// could add lines to it. An empty key passes (the line keeps its placeholder).
Status CheckCfxKey(std::string_view key);

// Whether a reinstall of this server must use the Enhanced edition: only FiveM can; a server
// type of "Enhanced" says so, else the program found in the folder.
bool FXUsesEnhanced(std::string_view slug, const std::string& folder, std::string_view server_type);
// Whether the folder holds the Enhanced program (Windows or Linux build).
bool FXIsEnhancedInstall(const std::string& folder);

namespace detail {

struct FXArtifact {
  std::string url;
  std::string build;
};

// The first artifact of the page's list for the platform, edition and (Legacy) channel; every
// fault of the page, an address outside the accepted origins or an unexpected file name fails.
kv::Result<FXArtifact> parseFXArtifact(const Settings& settings, std::string_view page,
                                       bool windows, bool enhanced, std::string_view channel);
kv::Result<FXArtifact> latestFXArtifact(const Installer& in, const Context& ctx, bool windows,
                                        bool enhanced);
// Deletes the other edition's program from `server_dir`.
void removeOtherFXEdition(const std::string& server_dir, bool enhanced);
// The server.cfg of a new server.
std::string fxServerTemplate();

kv::Result<InstallResult> installFiveM(const Installer& in, const Context& ctx,
                                       const Progress& progress, const Options& opts);

}  // namespace detail
}  // namespace kv::install
