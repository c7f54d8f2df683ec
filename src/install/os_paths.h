// The few operating-system path facts the installers need; posix/ answers them here, a
// windows/ sibling answers them from the system.
#pragma once

#include <string>

namespace kv::install {

// The system's short (8.3) form of an existing path; "" when it has none or it equals the path.
// POSIX has no short names, so the answer there is always "".
std::string shortPathName(const std::string& path);
// The root of the system drive, where servers that need a plain path may live when the home
// folder's path is not plain: the SystemRoot volume (else "C:") plus "\" on Windows, "/" here.
std::string systemDriveRoot();

}  // namespace kv::install
