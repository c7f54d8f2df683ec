#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>

#include "platform/netif.h"

namespace kv::platform {

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Error::FromErrno("list network interfaces", errno));
  std::vector<NetInterface> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    NetInterface* itf = nullptr;
    for (auto& i : out) {
      if (i.name == a->ifa_name) itf = &i;
    }
    if (!itf) {
      out.push_back({.name = a->ifa_name,
                     .up = (a->ifa_flags & IFF_UP) != 0,
                     .loopback = (a->ifa_flags & IFF_LOOPBACK) != 0});
      itf = &out.back();
    }
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      itf->addrs.push_back({buf, true});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
      itf->addrs.push_back({buf, false});
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace kv::platform
