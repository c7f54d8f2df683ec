// The local TCP ports this process's tunnel relays dial from. A relay's connection to the panel
// comes from one of this machine's own addresses, like a browser on this machine; the port it
// comes from is how the panel tells a visitor from elsewhere. Thread-safe.
#pragma once

#include "platform/native_handle.h"

namespace kv::platform {

// Keeps one relay socket's port registered while it lives. Move-only.
class RelayPortMark {
 public:
  RelayPortMark() = default;
  ~RelayPortMark();
  RelayPortMark(RelayPortMark&& o) noexcept;
  RelayPortMark& operator=(RelayPortMark&& o) noexcept;
  RelayPortMark(const RelayPortMark&) = delete;
  RelayPortMark& operator=(const RelayPortMark&) = delete;

  int Port() const { return port_; }

 private:
  friend RelayPortMark MarkTunnelRelay(NativeHandle::Raw socket);
  explicit RelayPortMark(int port);
  int port_ = 0;
};

// Binds a TCP socket that is open but not connected yet to a port of the system's choosing and
// registers that port for as long as the mark is kept: the connection the socket then makes is
// known as a tunnel visitor's. When the bind fails the mark is empty and the socket dials
// unmarked.
RelayPortMark MarkTunnelRelay(NativeHandle::Raw socket);

// Whether a connection from `port` of this machine was dialled by a tunnel relay.
bool IsTunnelRelayPort(int port);

}  // namespace kv::platform
