#include "platform/native_handle.h"

#include <windows.h>

namespace kv::platform {

void NativeHandle::Reset(Raw raw) {
  // Some calls hand back NULL for "no handle", others INVALID_HANDLE_VALUE (-1).
  if (raw_ != kInvalid && raw_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(raw_));
  raw_ = raw;
}

}  // namespace kv::platform
