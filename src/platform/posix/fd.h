// The file descriptor inside a NativeHandle, for the POSIX implementations only.
#pragma once

#include <fcntl.h>

#include <cerrno>

#include "platform/native_handle.h"

namespace kv::platform::posix {

inline int FdOf(const NativeHandle& h) { return static_cast<int>(h.Get()); }

// Locks the first byte of `fd` for writing without waiting: 0 on success, else errno
// (EAGAIN or EACCES while another open file description holds it).
inline int TryLockFirstByte(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

}  // namespace kv::platform::posix
