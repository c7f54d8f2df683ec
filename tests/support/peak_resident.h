// The peak resident memory of the test program, for tests that bound what a request may hold.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace kv::testing {

// So far, in bytes: the kernel's VmHWM (under Wine, that of the Wine process the program is).
inline std::uint64_t PeakResident() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmHWM";
  return 0;
}

// Its growth since `before`. The kernel's count is approximate and may read a little lower
// later (once by 156 KiB under Wine), which is no growth.
inline std::uint64_t PeakResidentGrowthSince(std::uint64_t before) {
  const std::uint64_t now = PeakResident();
  return now > before ? now - before : 0;
}

}  // namespace kv::testing
