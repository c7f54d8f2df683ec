#include "platform/region.h"

#include <cstdlib>

namespace kv::platform {

// Windows keeps the user's region apart from the locale (the "Geo" setting of the user's
// international settings); POSIX systems only have the locale variables, which callers read
// next.
std::string UserRegionCode() { return ""; }

std::vector<std::string> RegionLocales() {
  std::vector<std::string> out;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(var); v != nullptr) out.emplace_back(v);
  }
  return out;
}

}  // namespace kv::platform
