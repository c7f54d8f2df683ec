#include "support/run_binary.h"

namespace kv::testing {

namespace {

[[maybe_unused]] const bool kKestrovaSet = SetKestrovaInBuild(KV_KESTROVA_IN_BUILD);

}  // namespace

}  // namespace kv::testing
