// A helper program of the benchmarks, found beside the running benchmark (both are built into
// bench/): no build path is compiled in.
#pragma once

#include <filesystem>
#include <string>

#include "platform/folders.h"

namespace kv::bench {

inline std::string BesideThisProgram(const std::string& name) {
  auto self = platform::ExecutablePath();
  if (!self) return name;
  return (std::filesystem::path(*self).parent_path() / name).string();
}

}  // namespace kv::bench
