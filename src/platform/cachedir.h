// Per-user folders for data the program can fetch again.
#pragma once

#include <string>

namespace kv::platform {

// The per-user cache folder: LOCALAPPDATA when set, else XDG_CACHE_HOME, else ~/.cache;
// "" when none can be found. Worked out afresh on every call.
std::string UserCacheDir();
// The system's folder for temporary files.
std::string TempDir();

}  // namespace kv::platform
