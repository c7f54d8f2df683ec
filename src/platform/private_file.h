// Files only their owner may read, possibly in folders that other users may write to as well
// (the temporary folder).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_modes.h"

namespace kv::platform {

// Appends `bytes` to `path` in one write, creating the file readable and writable by its owner
// only. A path that is a symbolic link, a file that is not a regular file and a file of
// another user are refused, so that a name planted in a shared folder is never written
// through.
Status AppendPrivate(const std::string& path, std::string_view bytes);

// Makes the existing file or folder `path` readable and writable by its owner alone (a folder
// also enterable): mode 0600 or 0700 on POSIX, rights for the current user only on Windows.
Status MakePrivate(const std::string& path);

}  // namespace kv::platform
