#include "platform/native_handle.h"

#include <unistd.h>

namespace kv::platform {

void NativeHandle::Reset(Raw raw) {
  if (raw_ >= 0) ::close(static_cast<int>(raw_));
  raw_ = raw;
}

}  // namespace kv::platform
