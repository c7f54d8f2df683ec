// Minecraft Bedrock dedicated servers: a fresh install of the newest stable release for this
// system (the Windows package on Windows, the Linux one elsewhere), and the in-place update that
// replaces the program files while keeping the user's worlds, settings and packs, after a full
// backup of the folder, rolling its changes back on failure.
// The installed version is kept in ".kestrova-bedrock-version" in the server folder.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "install/install.h"

namespace kv::install {

inline constexpr std::string_view kBedrockMarker = ".kestrova-bedrock-version";

// The newest stable release for this system: its archive address and version.
struct BedrockRelease {
  std::string url;
  std::string version;
};
kv::Result<BedrockRelease> LatestBedrockRelease(const Installer& in, const Context& ctx);

// True for three or four dot-separated decimal numbers and nothing else.
bool IsBedrockVersion(std::string_view v);
// The marker's version when it has the version form, else `recorded` when that has it, else "".
std::string BedrockInstalledVersion(const std::string& folder, std::string_view recorded);
// True when both have the version form and `a` is the greater.
bool BedrockNewer(std::string_view a, std::string_view b);

// Replaces the program files of the stopped server in `folder` with `requested` (any version,
// older ones too) or, when empty, the newest stable release unless the installed one is newer.
// Runs for 10 minutes at most. The result's game_version is the version installed.
kv::Result<InstallResult> UpdateBedrock(const Installer& in, const Context& ctx,
                                        const std::string& folder, std::string_view requested,
                                        std::string_view recorded, const Progress& progress);

namespace detail {

kv::Result<BedrockRelease> parseBedrockRelease(const base::Json& links, bool windows,
                                               std::string_view archive_base);
kv::Result<InstallResult> installBedrock(const Installer& in, const Context& ctx,
                                         const Progress& progress, const Options& opts);
// Backs the server folder up in full, then copies the unpacked package over it; returns the
// backup folder.
kv::Result<std::string> applyBedrockPackage(const std::string& server, const std::string& package,
                                            std::string_view version);
// Whether the update keeps the server's own file at this relative path.
bool bedrockPreserve(std::string_view rel);
// Fails on a linked folder above `folder` and on any entry below it that is not a folder or a
// regular file.
Status bedrockCheckTree(const std::string& folder);
// Copies one file, creating the target's folders, with the source's permission bits.
Status bedrockCopy(const std::string& from, const std::string& to);

}  // namespace detail
}  // namespace kv::install
