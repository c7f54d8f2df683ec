// The user's time zone.
#pragma once

#include <string>

namespace kv::platform {

// The name of the local time zone as the system's time facilities give it ("CET", "UTC");
// never empty.
std::string LocalTimeZoneName();

}  // namespace kv::platform
