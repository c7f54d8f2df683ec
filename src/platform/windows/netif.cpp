#include "platform/netif.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/windows/win.h"

namespace kv::platform {

Result<std::vector<NetInterface>> ListInterfaces() {
  ULONG size = 16 * 1024;
  std::string buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list is asked of the system's network service, which fails the call while it is not
  // running ("path not found" under Wine while its services start again): such a failure is
  // tried again after a moment that doubles, for about three seconds in all.
  for (int attempt = 0, failed = 0; attempt < 12 && rc != ERROR_SUCCESS; ++attempt) {
    buf.assign(size, '\0');
    rc = ::GetAdaptersAddresses(AF_UNSPEC,
                                GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                    GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
    if (rc == ERROR_SUCCESS || rc == ERROR_BUFFER_OVERFLOW) continue;
    if (++failed == 6) break;
    ::Sleep(50u << failed);
  }
  if (rc != ERROR_SUCCESS) return Fail(win::FromCode("list interfaces", rc));
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    NetInterface ni;
    ni.name = win::Narrow(a->FriendlyName ? a->FriendlyName : L"");
    if (ni.name.empty() && a->AdapterName) ni.name = a->AdapterName;
    ni.up = a->OperStatus == IfOperStatusUp;
    ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      char text[INET6_ADDRSTRLEN] = {0};
      auto* sa = u->Address.lpSockaddr;
      InterfaceAddr ia;
      if (sa->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(sa)->sin_addr, text, sizeof text);
        ia.v4 = true;
      } else if (sa->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      ia.ip = text;
      ni.addrs.push_back(std::move(ia));
    }
    out.push_back(std::move(ni));
  }
  return out;
}

}  // namespace kv::platform
