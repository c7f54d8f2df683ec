// Whole files inside a folder that someone else may have filled (a server folder: shared users,
// installers and the game write there), read and replaced through ConfinedDir: beneath the
// folder's handle, never through a link, and nothing but regular files, so that no link, pipe
// or device in the folder can lead a read or a write elsewhere or stall it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/confined.h"
#include "platform/file_modes.h"

namespace kv::platform {

// `path` (absolute, or relative to `folder`) as a "/"-separated path relative to `folder`, judged
// by the names alone; one that does not lie below `folder` is an error of kind ErrOutsideFolder.
Result<std::string> InsideFolder(const std::string& folder, const std::string& path);

// What is at `path` inside `folder`; a link is reported as one (kLink), never followed.
Result<FileInfo> StatInFolder(const std::string& folder, const std::string& path);

// The whole regular file at `path` inside `folder`. Missing: ErrNotFound; a link, pipe or other
// special file on the way or in its place: ErrOutsideFolder; more than `max` bytes: an error.
Result<std::string> ReadInFolder(const std::string& folder, const std::string& path,
                                 std::size_t max);

// Creates the folder `path` inside `folder` and its missing parents with `mode`, never through
// a link.
Status MkdirInFolder(const std::string& folder, const std::string& path, FileMode mode);

enum class ModeRule {
  kKeepExisting,  // an existing file keeps its permission bits; a new one gets the mode given
  kExactly,       // the file ends with the mode given (a file holding a secret)
};

// Replaces the file at `path` inside `folder` with `data`: a new file is written beside it with
// its final mode and renamed over it, so no reader ever sees it half written or with wider
// rights. A link, folder or special file in its place is refused (ErrOutsideFolder, EISDIR)
// and left as it is. The folder holding it must exist.
Status ReplaceInFolder(const std::string& folder, const std::string& path, std::string_view data,
                       FileMode mode, ModeRule rule = ModeRule::kKeepExisting);

}  // namespace kv::platform
