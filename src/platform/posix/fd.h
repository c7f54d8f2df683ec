// The file descriptor inside a NativeHandle, for the POSIX implementations only.
#pragma once

#include "platform/native_handle.h"

namespace kv::platform::posix {

inline int FdOf(const NativeHandle& h) { return static_cast<int>(h.Get()); }

}  // namespace kv::platform::posix
