#include "platform/affinity.h"

#include "platform/windows/win.h"

namespace kv::platform {

int LogicalProcessorCount() {
  DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<int>(n) : 1;
}

Status SetProcessAffinityMask(ProcessId pid, std::uint64_t mask) {
  HANDLE h = ::OpenProcess(PROCESS_SET_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(pid));
  if (h == nullptr) return Fail(win::LastError("process " + std::to_string(pid)));
  NativeHandle owned = win::Own(h);
  if (!::SetProcessAffinityMask(h, static_cast<DWORD_PTR>(mask))) {
    return Fail(win::LastError("set processor mask of process " + std::to_string(pid)));
  }
  return Ok();
}

Result<std::uint64_t> ProcessAffinityMask(ProcessId pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return Fail(win::LastError("process " + std::to_string(pid)));
  NativeHandle owned = win::Own(h);
  DWORD_PTR process = 0, system = 0;
  if (!::GetProcessAffinityMask(h, &process, &system)) {
    return Fail(win::LastError("processor mask of process " + std::to_string(pid)));
  }
  return static_cast<std::uint64_t>(process);
}

}  // namespace kv::platform
