// The background service that runs `kestrova daemon` at logon, and removal of the program.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kv::service {

Status Install();
Status Uninstall();
Status Enable();
Status Disable();
Status Restart();
// "not installed", "installed (…)" or "installed (…) — <state>".
std::string StatusText();

struct EnsureResult {
  bool ready = false;  // a daemon answers on the control channel
  std::optional<Error> error;
};
// Before the terminal UI opens: use a daemon, start one, or let the UI run alone.
EnsureResult EnsureRunning();

struct UninstallResult {
  std::string kept_folder;
  std::vector<std::string> notes;
};
// Stops the servers through `stop_servers` (when given), removes the service, the
// configuration folder and the program file; keeps server folders.
UninstallResult UninstallApp(const std::function<void()>& stop_servers);

}  // namespace kv::service
