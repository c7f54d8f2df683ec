// The user's own region setting, where the system keeps one apart from the locale.
#pragma once

#include <string>

namespace kv::platform {

// The region code of the user's region setting ("GB", "276", ...); "" when the system keeps
// none.
std::string UserRegionCode();

}  // namespace kv::platform
