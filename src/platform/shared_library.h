// Shared libraries opened while the program runs, for those that only some commands need.
#pragma once

#include "base/error.h"

namespace kv::platform {

// The address of the function `symbol` of the shared library `library` (a name the system's
// loader looks up as it does for the program's own libraries, such as "libcurl.so.4"). The
// library is opened on first use and stays loaded.
Result<void*> LibraryFunction(const char* library, const char* symbol);

}  // namespace kv::platform
