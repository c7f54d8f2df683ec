// Small file, folder and version helpers shared by the installers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "install/install.h"
#include "platform/file_modes.h"
#include "platform/folder_file.h"

namespace kv::install::detail {

// Replaces the file at `path` with `data` through a new file in its folder: an existing file keeps
// its permission bits, a new one gets `mode` (with kExactly, the file ends with `mode` either
// way). A link or special file in its place is refused and left alone.
Status writeFileMode(const std::string& path, std::string_view data, int mode,
                     platform::ModeRule rule = platform::ModeRule::kKeepExisting);
// Writes `text` with `mode` only when nothing can be found at `path`.
Status writeFileIfMissing(const std::string& path, std::string_view text, int mode);
// Replaces every `from` with `to` and rewrites the file as writeFileMode does (readable by all by
// default); a read failure is returned and nothing is written.
Status replaceInFile(const std::string& path, std::string_view from, std::string_view to,
                     int mode = platform::kSharedFileMode,
                     platform::ModeRule rule = platform::ModeRule::kKeepExisting);
// Copies every folder and file below `src` into `dst` (lexical order), overwriting files.
Status copyDirContents(const std::string& src, const std::string& dst);
// Fills a FiveM/RedM server-data folder with the default resources of cfx-server-data.
Status downloadServerData(const Installer& in, const Context& ctx,
                          const std::string& server_data_dir, const Progress& progress);

// The numbers of a version text, split at ".", "-" and "_"; a piece that is not all digits is 0.
std::vector<std::int64_t> splitVersion(std::string_view v);
// 1 when a is newer, -1 when older, 0 when equal (missing pieces count 0).
int compareVersion(std::string_view a, std::string_view b);

// "Kestrova Servers" at `root`, the place for servers that need a plain path when the home
// folder's path is not plain, when the user can make folders there (or it exists and the user
// can write in it); otherwise an error that says so.
kv::Result<std::string> plainInstallBase(const std::string& root);

// True for "\" or "/" alone, and for a drive ("C:", "C:\") or share volume and its root.
bool isDriveRoot(std::string_view path);
// Lower case; letters, digits, "-", "." and "_" kept, blanks turned into "-", the rest dropped;
// "-", "_" and "." trimmed from the ends; "server" when nothing is left.
std::string safeName(std::string_view name);

}  // namespace kv::install::detail
