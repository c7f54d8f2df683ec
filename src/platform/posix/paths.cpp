#include "platform/paths.h"

#include <unistd.h>

namespace kv::platform {

std::filesystem::path PathFromUTF8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string UTF8Of(const std::filesystem::path& path) { return path.native(); }

std::string ShortPathName(const std::string&) { return ""; }

std::string SystemDriveRoot() { return "/"; }

bool CanCreateIn(const std::string& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

}  // namespace kv::platform
