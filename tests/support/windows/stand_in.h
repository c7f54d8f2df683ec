// What the Windows stand-in programs share: their arguments as the system hands them over, the
// file they run from, and wide text as UTF-8.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kv::stand_in {

inline std::string UTF8(const std::wstring& w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// The arguments after the program's own name.
inline std::vector<std::wstring> Arguments() {
  int argc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::wstring> args(wargv + 1, wargv + argc);
  ::LocalFree(wargv);
  return args;
}

inline std::filesystem::path Self() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self);
}

}  // namespace kv::stand_in
