// The installers' progress reports.
#pragma once

#include <string>

#include "install/install.h"

namespace kv::install::detail {

// Passes a step to the caller's progress callback, when there is one.
inline void report(const Progress& progress, double fraction, const std::string& message) {
  if (progress) progress(fraction, message);
}

}  // namespace kv::install::detail
