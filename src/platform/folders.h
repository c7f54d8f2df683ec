// Where the program keeps its files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::platform {

// The per-user application-data folder: APPDATA when set, else XDG_CONFIG_HOME, else
// ~/.config. Worked out afresh on every call so tests can point it elsewhere.
Result<std::string> AppDataDir();
// The program's configuration folder: "kestrova" inside AppDataDir().
Result<std::string> ConfigDir();
// A folder the system names in a variable of the user's environment (LOCALAPPDATA,
// ProgramFiles, ProgramFiles(x86), ...); "" when it names none. Read afresh on every call.
std::string FolderVariable(std::string_view name);
// The user's home folder, or "" when it cannot be found.
std::string HomeDir();
// The running executable with symbolic links resolved.
Result<std::string> ExecutablePath();

}  // namespace kv::platform
