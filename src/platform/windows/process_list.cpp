#include "platform/process_list.h"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/process.h"
#include "platform/windows/win.h"

namespace kv::platform {

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    out.push_back({static_cast<ProcessId>(e.th32ProcessID), static_cast<ProcessId>(e.th32ParentProcessID),
                   ProcessImagePath(static_cast<ProcessId>(e.th32ProcessID))});
  }
  ::CloseHandle(snap);
  return out;
}

}  // namespace kv::platform
