#include "platform/firewall.h"

namespace kv::platform {

// The script travels encoded, so nothing in it is ever read by a shell.
Command PowerShellCommand(const std::string& encoded) {
  return {.program = "powershell.exe",
          .args = {"-NoProfile", "-EncodedCommand", encoded}};
}

}  // namespace kv::platform
