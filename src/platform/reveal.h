// Showing an item in the desktop's file browser.
#pragma once

#include <string>

#include "base/error.h"

namespace kv::platform {

// Opens the desktop's file browser on the folder `path`, or, with `select`, on the folder that
// holds the file `path` with that file selected where the browser can do so. Returns once the
// browser is started, without waiting for it.
Status RevealInFileBrowser(const std::string& path, bool select);

// The arguments Windows Explorer gets, as its command line holds them after "explorer.exe ":
// `/select,"<path>"` for a file, `"<path>"` for a folder. Explorer reads its own command line:
// the path always in double quotes (which no Windows name holds), so that a comma or blank in
// a name stays part of it.
std::string ExplorerArguments(const std::string& path, bool select);

}  // namespace kv::platform
