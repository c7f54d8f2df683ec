// The user's language and region setting.
#pragma once

#include <string>

namespace kv::platform {

// The user's locale as a language tag such as "pt-BR" or "de"; "" when none is set or the
// setting names no language (the neutral "C" locale). Read afresh on every call.
std::string LocaleName();

}  // namespace kv::platform
