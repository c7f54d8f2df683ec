#include "platform/region.h"

namespace kv::platform {

// Windows keeps the user's region apart from the locale (the "Geo" setting of the user's
// international settings); POSIX systems only have the locale variables, which callers read
// next.
std::string UserRegionCode() { return ""; }

}  // namespace kv::platform
