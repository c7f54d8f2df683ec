#include "platform/folders.h"

#include <windows.h>
#include <shlobj.h>

#include <filesystem>

#include "platform/windows/win.h"

namespace kv::platform {

namespace {
std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path) == S_OK && path != nullptr) {
    out = win::Narrow(path);
  }
  ::CoTaskMemFree(path);
  return out;
}
}  // namespace

std::string FolderVariable(std::string_view name) {
  return win::Env(win::Widen(name).c_str());
}

std::string HomeDir() {
  if (auto h = win::Env(L"USERPROFILE"); !h.empty()) return h;
  return knownFolder(FOLDERID_Profile);
}

Result<std::string> AppDataDir() {
  if (auto a = win::Env(L"APPDATA"); !a.empty()) return a;
  if (auto a = knownFolder(FOLDERID_RoamingAppData); !a.empty()) return a;
  return Fail("cannot find the application data folder for the configuration");
}

Result<std::string> ConfigDir() {
  auto base = AppDataDir();
  if (!base) return base;
  return win::Narrow((win::PathOf(*base) / "kestrova").native());
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(win::LastError("executable path"));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::error_code ec;
  auto resolved = std::filesystem::canonical(buf, ec);  // wide: the native form
  return win::Narrow(ec ? buf : resolved.native());
}

}  // namespace kv::platform
