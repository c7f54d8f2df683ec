// The rights of what the program creates, named by what they are for. POSIX takes them as
// permission bits; on Windows a new file takes the rights of its folder, and owner-only files
// and folders get rights of their own (private_file.h).
#pragma once

#include <string>

#include "base/error.h"

namespace kv::platform {

// Permission bits as POSIX writes them (0600); the Windows layer reads "owner alone" from them.
using FileMode = int;

inline constexpr FileMode kPrivateFileMode = 0600;        // read and written by its owner alone
inline constexpr FileMode kPrivateDirMode = 0700;         // a folder for its owner alone
inline constexpr FileMode kPrivateExecutableMode = 0700;  // a program its owner alone runs
inline constexpr FileMode kSharedFileMode = 0644;         // readable by all, written by its owner
inline constexpr FileMode kSharedDirMode = 0755;          // a folder that all may read and enter
inline constexpr FileMode kExecutableMode = 0755;         // a program or script that all may run
inline constexpr FileMode kPermissionBits = 0777;         // every permission bit of a mode

// Gives `path` exactly the rights `mode` stands for (a link is followed). Windows keeps the
// rights the file inherited.
Status SetMode(const std::string& path, FileMode mode);
// Lets everyone who may read `path` run it as well; the rights it has stay. On Windows what runs
// is known by the name, so nothing changes there.
Status MakeExecutable(const std::string& path);

}  // namespace kv::platform
