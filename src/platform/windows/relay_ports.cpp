#include "platform/relay_ports.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace kv::platform {

RelayPortMark MarkTunnelRelay(NativeHandle::Raw socket) {
  SOCKET fd = static_cast<SOCKET>(socket);
  // The family from the socket itself: Windows has no name for a socket that is not bound yet.
  WSAPROTOCOL_INFOW info{};
  int len = sizeof info;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &len) != 0) {
    return {};
  }
  // Any address, port 0: the system picks the port now, and the address when the socket
  // connects, as it would have without the bind.
  sockaddr_storage any{};
  any.ss_family = static_cast<ADDRESS_FAMILY>(info.iAddressFamily);
  if (any.ss_family == AF_INET) {
    len = static_cast<int>(sizeof(sockaddr_in));
  } else if (any.ss_family == AF_INET6) {
    len = static_cast<int>(sizeof(sockaddr_in6));
  } else {
    return {};
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), len) != 0) return {};
  sockaddr_storage addr{};
  len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  int port = addr.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return RelayPortMark(port);
}

}  // namespace kv::platform
