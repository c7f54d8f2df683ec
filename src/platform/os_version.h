// Which release of the operating system the program runs on.
#pragma once

#include <string>

namespace kv::platform {

// The system's name and release as its version query reports them ("Linux 6.1.0-18-amd64");
// "unknown" when the query fails.
std::string OperatingSystemVersion();

}  // namespace kv::platform
