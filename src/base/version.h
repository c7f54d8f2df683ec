// The program's version: the one place it is written.
#pragma once

#include <string_view>

namespace kv {

inline constexpr std::string_view kVersion = "3.37.8.0";
// Without the build number, as the panel's general settings show it.
inline constexpr std::string_view kShortVersion = "3.37.8";

}  // namespace kv
