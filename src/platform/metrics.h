// The host's load counters: processor times, memory status, network interface totals and the
// byte counters of the physical drives. Every reader takes the folder the system's counter
// files live under ("/" on a real system) so that tests can hand it fixed files; a system
// that asks its kernel directly ignores it. Thread-safe: nothing is cached.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::platform {

// Processor time spent since boot, summed over all processors, in one unit of the system's
// choosing (only differences and ratios mean something). `kernel` includes `idle`.
struct SystemTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};
Result<SystemTimes> ReadSystemTimes(std::string_view root = "/");

struct MemoryStatus {
  std::uint32_t load_percent = 0;  // whole percent of physical memory in use
  std::uint64_t total_physical = 0;
  std::uint64_t available_physical = 0;
};
Result<MemoryStatus> ReadMemoryStatus(std::string_view root = "/");

// Received plus sent octets since the interface came up, for every interface that is up and
// not a loopback, keyed by the interface's system-wide number in decimal.
using NetCounters = std::map<std::string, std::uint64_t>;
Result<NetCounters> ReadNetCounters(std::string_view root = "/");

// Physical drives are numbered from 0; numbers at or above this are never answered.
inline constexpr int kMaxPhysicalDrives = 16;
// Bytes read plus bytes written since boot of physical drive `drive`; fails when there is no
// such drive or it does not answer.
Result<std::uint64_t> ReadDriveBytes(int drive, std::string_view root = "/");

}  // namespace kv::platform
