// The user's own region setting, where the system keeps one apart from the locale.
#pragma once

#include <string>
#include <vector>

namespace kv::platform {

// The region code of the user's region setting ("GB", "276", ...); "" when the system keeps
// none.
std::string UserRegionCode();

// The locale settings that may name the user's region, most specific first (LC_ALL,
// LC_MESSAGES, LANG: each one that is set). Read afresh on every call.
std::vector<std::string> RegionLocales();

}  // namespace kv::platform
