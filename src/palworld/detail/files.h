// The file work under world import and the host fix: listings, copies, sizes, backups and the
// settings file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv::palworld::detail {

// The child folders of `folder` (links are not folders), in name order, as full paths; empty
// when it cannot be read.
std::vector<std::string> subdirs(const std::string& folder);
// The entries of `folder` that are not folders and end in ".sav" (any case), in name order, as
// full paths; empty when it cannot be read.
std::vector<std::string> savFiles(const std::string& folder);
// Some child folder of `folder` is a world.
bool hasAnyWorld(const std::string& folder);
// The sum of the sizes of the files below `folder`; what cannot be read counts nothing.
std::int64_t dirSize(const std::string& folder);

Status copyFile(const std::string& from, const std::string& to);
// Copies the folders and files below `from` into `to` in name order. Links, and entries that
// are neither folders nor files, are left out: a world copy never reaches outside the world
// through a link, and never blocks on a pipe. The first failure ends the copy.
Status copyTree(const std::string& from, const std::string& to);
// Renames `from` over `to`.
Status renameOver(const std::string& from, const std::string& to);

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
