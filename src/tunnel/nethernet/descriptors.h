// How many more files and sockets this process may open before the system refuses: the soft
// descriptor limit less the descriptors open now. Nothing when the system cannot tell (or
// has no such limit).
#pragma once

#include <optional>

namespace kv::tunnel::nethernet {

std::optional<long> FreeDescriptors();
// Descriptors this process holds now; nothing when the system cannot tell.
std::optional<long> OpenDescriptors();

}  // namespace kv::tunnel::nethernet
