// The machine's network interfaces.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kv::platform {

struct InterfaceAddr {
  std::string ip;  // textual form, no zone
  bool v4 = false;
};
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddr> addrs;
};

// Interfaces in the order the system lists them.
Result<std::vector<NetInterface>> ListInterfaces();

}  // namespace kv::platform
