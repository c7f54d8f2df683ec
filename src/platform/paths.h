// Facts about paths that only the system knows: short (8.3) names, the top of the system
// drive, and whether the user may create folders somewhere.
#pragma once

#include <string>

namespace kv::platform {

// The system's short (8.3) form of an existing path; "" when it has none or it equals the path.
// POSIX has no short names, so the answer there is always "".
std::string ShortPathName(const std::string& path);
// The top of the system drive: the SystemRoot volume (else "C:") and "\" on Windows, "/" here.
std::string SystemDriveRoot();
// Whether the user may create files and folders in the existing folder `dir`.
bool CanCreateIn(const std::string& dir);

}  // namespace kv::platform
