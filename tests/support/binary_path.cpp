#include "support/run_binary.h"

namespace kv::testing {

std::string KestrovaBinaryPath() { return KV_BINARY_PATH; }

}  // namespace kv::testing
