#include "install/webframework.h"

namespace kv::install::detail {

kv::Result<InstallResult> installWebFramework(const Installer&, const Context&, const Progress&,
                                              const Options&) {
  return Fail("web framework starters are not available yet");
}

}  // namespace kv::install::detail
