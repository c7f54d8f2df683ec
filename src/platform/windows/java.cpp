#include "platform/java.h"

#include <algorithm>

#include "platform/windows/win.h"

namespace kv::platform {

std::string JavaExecutableName() { return "java.exe"; }

std::string JavaHomeDir() { return win::Env(L"JAVA_HOME"); }

std::vector<std::string> JavaSystemRoots() {
  std::vector<std::string> out;
  for (const wchar_t* var : {L"ProgramFiles", L"ProgramW6432"}) {
    auto base = win::Env(var);
    if (base.empty()) continue;
    for (const char* vendor : {"Java", "Eclipse Adoptium", "Microsoft", "Zulu", "Amazon Corretto"}) {
      std::string dir = base + "\\" + vendor;
      if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
    }
  }
  return out;
}

JavaDownloadTarget JavaDownloadPlatform() {
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  std::string arch = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "aarch64" : "x64";
  return {"windows", arch, "zip"};
}

}  // namespace kv::platform
