#include <stdexcept>

#include "support/build_paths.h"
#include "support/run_binary.h"

namespace kv::testing {

namespace {

// Set before main by kv_test_binary's object, which the programs that run kestrova link. Not a
// weak default replaced at link time: a static Windows link does not take a weak definition's
// replacement from an archive.
const char*& kestrovaInBuild() {
  static const char* in_build = nullptr;
  return in_build;
}

}  // namespace

bool SetKestrovaInBuild(const char* in_build) {
  kestrovaInBuild() = in_build;
  return true;
}

std::string KestrovaBinaryPath() {
  if (kestrovaInBuild() == nullptr) {
    throw std::runtime_error("this test program runs kestrova but does not link kv_test_binary");
  }
  return BuildPath(kestrovaInBuild());
}

}  // namespace kv::testing
