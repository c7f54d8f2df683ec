#include "platform/host.h"

#include "platform/windows/win.h"

namespace kv::platform {

std::string HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buf, &n)) return "";
  return win::Narrow(std::wstring_view(buf, n));
}

std::string OperatingSystemName() { return "Windows"; }

}  // namespace kv::platform
