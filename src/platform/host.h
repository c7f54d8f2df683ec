// What the computer calls itself.
#pragma once

#include <string>

namespace kv::platform {

// The computer's network name, or "" when the system gives none.
std::string HostName();
// The name of the operating system family the program runs on ("Windows", "Linux", ...).
std::string OperatingSystemName();

}  // namespace kv::platform
