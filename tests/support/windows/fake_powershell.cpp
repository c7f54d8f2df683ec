// Stand-in for Windows PowerShell where Wine's runs nothing: asked for its major version (the
// command "$PSVersionTable.PSVersion.Major"), it answers 5; any other command gets nothing and
// exit code 1. With FAKE_POWERSHELL_SILENT set it behaves as Wine's does: it says nothing and
// reports success, whatever it is asked.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
  if (::GetEnvironmentVariableW(L"FAKE_POWERSHELL_SILENT", nullptr, 0) != 0) return 0;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  for (int i = 1; argv != nullptr && i < argc; ++i) {
    if (std::wstring(argv[i]) == L"$PSVersionTable.PSVersion.Major") {
      std::printf("5\r\n");
      return 0;
    }
  }
  return 1;
}
