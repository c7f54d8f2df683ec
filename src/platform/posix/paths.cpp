#include "platform/paths.h"

#include <unistd.h>

namespace kv::platform {

std::string ShortPathName(const std::string&) { return ""; }

std::string SystemDriveRoot() { return "/"; }

bool CanCreateIn(const std::string& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

}  // namespace kv::platform
