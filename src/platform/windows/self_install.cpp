#include "platform/self_install.h"

#include <filesystem>

#include "platform/folders.h"
#include "platform/windows/win.h"

namespace kv::platform {

std::string ProgramFileName() { return "kestrova.exe"; }

std::string ReleaseSystemName() { return "windows"; }

Result<std::string> ReleaseArch() {
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return std::string("amd64");
    case PROCESSOR_ARCHITECTURE_ARM64:
      return std::string("arm64");
    default:
      return Fail("unsupported architecture: " + std::to_string(si.wProcessorArchitecture));
  }
}

Result<std::string> DefaultProgramDir() {
  namespace fs = std::filesystem;
  if (auto v = win::Env(L"LOCALAPPDATA"); !v.empty()) {
    return (win::PathOf(v) / "Programs" / "kestrova").string();
  }
  auto home = HomeDir();
  if (home.empty()) return Fail("cannot find the home folder for the program");
  return (win::PathOf(home) / "AppData" / "Local" / "Programs" / "kestrova").string();
}

bool StandardOutputIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace kv::platform
