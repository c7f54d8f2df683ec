#include "platform/runtimes.h"

#include <filesystem>

#include "platform/windows/win.h"

namespace kv::platform {

namespace {
bool registered(std::string_view arch, REGSAM view) {
  std::wstring key = L"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\" + win::Widen(arch);
  DWORD installed = 0, size = sizeof installed;
  return ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Installed", RRF_RT_REG_DWORD | view,
                        nullptr, &installed, &size) == ERROR_SUCCESS &&
         installed == 1;
}

std::string systemFolder(bool x86) {
  std::string root = win::Env(L"SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  return root + (x86 ? "\\SysWOW64" : "\\System32");
}

bool inSystemFolder(bool x86, const char* dll) {
  std::error_code ec;
  return std::filesystem::exists(win::PathOf(systemFolder(x86)) / dll, ec);
}
}  // namespace

bool VCRuntimeInstalled(std::string_view arch) {
  if (registered(arch, RRF_SUBKEY_WOW6464KEY) || registered(arch, RRF_SUBKEY_WOW6432KEY)) {
    return true;
  }
  return inSystemFolder(arch == "x86", "vcruntime140.dll");
}

bool DirectXInstalled() {
  return inSystemFolder(false, "XAudio2_7.dll") || inSystemFolder(false, "d3dx9_43.dll");
}

}  // namespace kv::platform
