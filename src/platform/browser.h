// Opening a web page in the user's browser.
#pragma once

#include <string>

#include "base/error.h"

namespace kv::platform {

// Hands `url` to the desktop's opener as one argument (never through a shell) and returns
// without waiting for the browser. Callers pass only addresses they have checked.
// Errors: no opener on this system, or it could not be started.
Status OpenInBrowser(const std::string& url);

}  // namespace kv::platform
