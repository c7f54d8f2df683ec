// How many more files and sockets this process may open before the system refuses: the soft
// descriptor limit less the descriptors open now. Nothing when the system cannot tell (or
// has no such limit).
#pragma once

#include <optional>

#include "platform/descriptors.h"

namespace kv::tunnel::nethernet {

std::optional<long> FreeDescriptors();
using platform::OpenDescriptors;

}  // namespace kv::tunnel::nethernet
