// Encryption of secrets for the current user, so they are never stored in the clear.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::platform {

// Encrypts `plain` so that only this user on this machine can read it back.
Result<std::string> ProtectData(std::string_view plain);
// Reverses ProtectData; tampered or foreign data is an error.
Result<std::string> UnprotectData(std::string_view blob);

}  // namespace kv::platform
