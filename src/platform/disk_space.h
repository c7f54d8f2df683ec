// Free space of a volume as the calling user sees it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kv::platform {

// The bytes available to the calling user (quotas and reserved blocks taken into account) on
// the volume that holds `path`.
Result<std::uint64_t> FreeDiskBytes(const std::string& path);

}  // namespace kv::platform
