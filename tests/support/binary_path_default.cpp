#include <stdexcept>

#include "support/run_binary.h"

namespace kv::testing {

// Test programs that run kestrova link kv_test_binary, whose definition replaces this one.
__attribute__((weak)) std::string KestrovaBinaryPath() {
  throw std::runtime_error("this test program runs kestrova but does not link kv_test_binary");
}

}  // namespace kv::testing
