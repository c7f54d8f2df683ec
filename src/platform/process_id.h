// The id of a process.
#pragma once

namespace kv::platform {

// A process id as the system hands it out: a POSIX pid_t, or a Windows process id (a DWORD
// whose values stay below 2^31). Callers hold ids as this type, never as the system's own.
using ProcessId = int;

}  // namespace kv::platform
