// Files only their owner may read, possibly in folders that other users may write to as well
// (the temporary folder).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::platform {

// Appends `bytes` to `path` in one write, creating the file readable and writable by its owner
// only. A path that is a symbolic link, a file that is not a regular file and a file of
// another user are refused, so that a name planted in a shared folder is never written
// through.
Status AppendPrivate(const std::string& path, std::string_view bytes);

}  // namespace kv::platform
