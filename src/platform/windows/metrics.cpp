// The load counters straight from the kernel; the `root` folder of the readers is for the
// counter files of other systems and means nothing here.
#include "platform/metrics.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <winioctl.h>

#include "platform/windows/win.h"

namespace kv::platform {

namespace {
std::uint64_t ticks(const FILETIME& f) {
  return (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}
}  // namespace

Result<SystemTimes> ReadSystemTimes(std::string_view) {
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) return Fail(win::LastError("processor times"));
  // GetSystemTimes counts idle time inside kernel time, as SystemTimes does.
  return SystemTimes{.idle = ticks(idle), .kernel = ticks(kernel), .user = ticks(user)};
}

Result<MemoryStatus> ReadMemoryStatus(std::string_view) {
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  if (!::GlobalMemoryStatusEx(&m)) return Fail(win::LastError("memory status"));
  return MemoryStatus{.load_percent = m.dwMemoryLoad,
                      .total_physical = m.ullTotalPhys,
                      .available_physical = m.ullAvailPhys};
}

Result<NetCounters> ReadNetCounters(std::string_view) {
  MIB_IF_TABLE2* table = nullptr;
  if (DWORD rc = ::GetIfTable2(&table); rc != NO_ERROR) {
    return Fail(win::FromCode("interface table", rc));
  }
  NetCounters out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    if (row.OperStatus != IfOperStatusUp || row.Type == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    // The filter layers of one adapter repeat its counters; only the adapter itself counts.
    if (!row.InterfaceAndOperStatusFlags.HardwareInterface &&
        row.InterfaceAndOperStatusFlags.FilterInterface) {
      continue;
    }
    out[std::to_string(row.InterfaceIndex)] = row.InOctets + row.OutOctets;
  }
  ::FreeMibTable(table);
  return out;
}

Result<std::uint64_t> ReadDriveBytes(int drive, std::string_view) {
  if (drive < 0 || drive >= kMaxPhysicalDrives) return Fail("no physical drive " + std::to_string(drive));
  std::wstring name = L"\\\\.\\PhysicalDrive" + std::to_wstring(drive);
  // No access rights are needed to ask a drive for its counters.
  HANDLE h = ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::LastError("physical drive " + std::to_string(drive)));
  NativeHandle owned = win::Own(h);
  DISK_PERFORMANCE perf{};
  DWORD got = 0;
  if (!::DeviceIoControl(h, IOCTL_DISK_PERFORMANCE, nullptr, 0, &perf, sizeof perf, &got, nullptr)) {
    return Fail(win::LastError("counters of physical drive " + std::to_string(drive)));
  }
  return static_cast<std::uint64_t>(perf.BytesRead.QuadPart + perf.BytesWritten.QuadPart);
}

}  // namespace kv::platform
