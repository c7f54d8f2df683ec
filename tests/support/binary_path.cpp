#include "support/build_paths.h"
#include "support/run_binary.h"

namespace kv::testing {

std::string KestrovaBinaryPath() { return BuildPath(KV_KESTROVA_IN_BUILD); }

}  // namespace kv::testing
