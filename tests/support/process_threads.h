// How many threads this process has, for tests that check that something which goes takes its
// threads along.
#pragma once

#include <cstddef>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <filesystem>
#endif

namespace kv::testing {

inline size_t ThreadsOfThisProcess() {
  size_t n = 0;
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  CloseHandle(snap);
#else
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
#endif
  return n;
}

}  // namespace kv::testing
