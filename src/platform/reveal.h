// Showing an item in the desktop's file browser.
#pragma once

#include <string>

#include "base/error.h"

namespace kv::platform {

// Opens the desktop's file browser on the folder `path`, or, with `select`, on the folder that
// holds the file `path` with that file selected where the browser can do so. Returns once the
// browser is started, without waiting for it.
Status RevealInFileBrowser(const std::string& path, bool select);

}  // namespace kv::platform
