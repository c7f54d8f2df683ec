// How many descriptors (files, sockets, pipes) this process may hold open at once.
#pragma once

#include <cstdint>
#include <optional>

namespace kv::platform {

// Raises the process's own limit as far as the system lets it (the soft limit to the hard one
// here) and returns the limit now in force. Called once at start by the long-running modes.
std::uint64_t RaiseDescriptorLimit();
// The limit in force now; a system without one reports a large number.
std::uint64_t DescriptorLimit();
// Descriptors this process holds now; nothing when the system cannot tell.
std::optional<long> OpenDescriptors();

}  // namespace kv::platform
