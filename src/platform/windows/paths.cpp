#include "platform/paths.h"

#include "platform/windows/win.h"

namespace kv::platform {

std::filesystem::path PathFromUTF8(std::string_view utf8) { return win::PathOf(utf8); }

std::string UTF8Of(const std::filesystem::path& path) { return win::Narrow(path.native()); }

std::string ShortPathName(const std::string& path) {
  std::wstring w = win::WidePath(path);
  DWORD n = ::GetShortPathNameW(w.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring out(n, L'\0');
  n = ::GetShortPathNameW(w.c_str(), out.data(), n);
  out.resize(n);
  std::string s = win::Narrow(out);
  return s == path ? "" : s;
}

std::string SystemDriveRoot() {
  std::string root = win::Env(L"SystemRoot");
  std::string drive = root.size() >= 2 && root[1] == ':' ? root.substr(0, 2) : "C:";
  return drive + "\\";
}

bool CanCreateIn(const std::string& dir) {
  // Asking the ACL is unreliable (inheritance, UAC virtualisation); a probe file is not.
  std::wstring probe = win::WidePath(dir) + L"\\.kv-probe-" +
                       std::to_wstring(::GetCurrentProcessId()) + L"-" +
                       std::to_wstring(::GetTickCount64());
  HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

}  // namespace kv::platform
