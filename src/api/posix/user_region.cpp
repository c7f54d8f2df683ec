#include "api/country.h"

namespace kv::api {

// Windows keeps the user's region apart from the locale (the "Geo" setting of the user's
// international settings); POSIX systems only have the locale variables, which the caller
// reads next.
std::string platformCountryCode() { return ""; }

}  // namespace kv::api
