#include "platform/runtimes.h"

namespace kv::platform {

bool VCRuntimeInstalled(std::string_view) { return true; }

bool DirectXInstalled() { return true; }

}  // namespace kv::platform
