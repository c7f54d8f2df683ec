#include "platform/cachedir.h"

#include "platform/folders.h"
#include "platform/windows/win.h"

namespace kv::platform {

std::string UserCacheDir() {
  if (auto v = win::Env(L"LOCALAPPDATA"); !v.empty()) return v;
  auto home = HomeDir();
  if (home.empty()) return "";
  return home + "\\AppData\\Local";
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring w(buf, n);
  if (w.size() > 3 && w.back() == L'\\') w.pop_back();
  return win::Narrow(w);
}

}  // namespace kv::platform
