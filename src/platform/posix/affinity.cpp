#include "platform/affinity.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace kv::platform {

namespace {

cpu_set_t toSet(std::uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < 64 && i < CPU_SETSIZE; ++i) {
    if (mask & (std::uint64_t{1} << i)) CPU_SET(i, &set);
  }
  return set;
}

}  // namespace

int LogicalProcessorCount() {
  long n = ::sysconf(_SC_NPROCESSORS_CONF);
  return n > 0 ? static_cast<int>(n) : 1;
}

// A process's affinity on Linux is per thread: every thread listed in /proc/<pid>/task takes
// the mask, so threads started before the call are pinned as well.
Status SetProcessAffinityMask(ProcessId pid, std::uint64_t mask) {
  if (pid <= 0) return Fail("invalid process id " + std::to_string(pid));
  cpu_set_t set = toSet(mask);
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return Fail("open process " + std::to_string(pid) + ": " + ec.message());
  int done = 0;
  int first_err = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    int tid = std::atoi(it->path().filename().c_str());
    if (tid <= 0) continue;
    if (::sched_setaffinity(tid, sizeof set, &set) == 0) {
      ++done;
    } else if (errno != ESRCH && first_err == 0) {
      first_err = errno;
    }
  }
  if (first_err != 0)
    return Fail(Error::FromErrno("set affinity of process " + std::to_string(pid), first_err));
  if (done == 0)
    return Fail(Error::FromErrno("set affinity of process " + std::to_string(pid), ESRCH));
  return Ok();
}

Result<std::uint64_t> ProcessAffinityMask(ProcessId pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(pid, sizeof set, &set) != 0) {
    return Fail(Error::FromErrno("get affinity of process " + std::to_string(pid), errno));
  }
  std::uint64_t mask = 0;
  for (int i = 0; i < 64 && i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) mask |= std::uint64_t{1} << i;
  }
  return mask;
}

}  // namespace kv::platform
