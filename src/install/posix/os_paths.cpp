#include "install/os_paths.h"

namespace kv::install {

std::string shortPathName(const std::string&) { return ""; }

std::string systemDriveRoot() { return "/"; }

}  // namespace kv::install
