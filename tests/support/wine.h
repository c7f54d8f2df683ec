// Wine runs the Windows tests on the build machine; where it lacks a facility of Windows, a
// test says so and skips that part.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace kv::testing {

inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace kv::testing
