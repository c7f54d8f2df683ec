// The file work under world import and the host fix: listings, copies, sizes, backups and the
// settings file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/confined.h"

namespace kv::palworld::detail {

// The child folders of `folder` (links are not folders), in name order, as full paths; empty
// when it cannot be read.
std::vector<std::string> subdirs(const std::string& folder);
// The regular files of `folder` that end in ".sav" (any case), in name order, as full paths;
// empty when it cannot be read.
std::vector<std::string> savFiles(const std::string& folder);
// The sum of the sizes of the files below `folder`; what cannot be read counts nothing.
std::int64_t dirSize(const std::string& folder);

// The same beneath a folder opened once: the entries of the folder `rel`, in name order, with
// their own types (a link is kLink); an error when it cannot be listed.
Result<std::vector<platform::DirEntry>> listSorted(const platform::ConfinedDir& dir,
                                                   std::string_view rel);
// The names of the entries of the folder `rel` that are regular files ending in ".sav" (any
// case), in name order; empty when it cannot be read.
std::vector<std::string> savNames(const platform::ConfinedDir& dir, std::string_view rel);
// The whole regular file `rel`, at most `max` bytes.
Result<std::string> readConfined(const platform::ConfinedDir& dir, std::string_view rel,
                                 std::size_t max);
// Writes `bytes` to `rel` (created or truncated, readable by all).
Status writeConfined(const platform::ConfinedDir& dir, std::string_view rel,
                     std::string_view bytes);
// Copies the regular file `from_rel` of `from` to `to_rel` of `to`.
Status copyConfined(const platform::ConfinedDir& from, std::string_view from_rel,
                    const platform::ConfinedDir& to, std::string_view to_rel);
// Copies the folders and files below `from` into `to` in name order. Links, and entries that
// are neither folders nor files, are left out: a world copy never reaches outside the world
// through a link, and never blocks on a pipe. The first failure ends the copy.
Status copyTreeConfined(const platform::ConfinedDir& from, const platform::ConfinedDir& to);

// The local time as YYYYMMDD-hhmmss.
std::string localStamp();
// Creates and returns `<server folder>/.kv-backup/<prefix><stamp>`; when that folder is taken
// already (two backups within a second), "-2", "-3", ... is added, so an earlier backup is never
// mixed with a later one.
Result<std::string> newBackupFolder(const std::string& server_folder, std::string_view prefix);

// The name upper-cased when it is 32 hexadecimal digits, else a fresh random id.
std::string normalizeWorldGuid(std::string_view name);
// 32 lower-case hexadecimal digits from the strong random source; the time in nanoseconds as
// "%032X" when that fails.
std::string randomHex32();
// The folder's own name, trailing "/" and "\" ignored.
std::string baseName(std::string_view path);

// Sets DedicatedServerName to `world_id` in the server's settings file, keeping its line
// endings; creates the file when it is missing.
Status writeDedicatedServerName(const std::string& server_folder, const std::string& world_id);

}  // namespace kv::palworld::detail
