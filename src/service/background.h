// The background service that runs `kestrova daemon` at logon, the check the terminal UI makes
// before it opens (use a daemon, start one, or run alone), the orderly stop of a running daemon,
// and removal of the program. Every call blocks its caller; none may run concurrently with
// another that changes the service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/task_scheduler.h"

namespace kv::service {

// The `service` sub-commands.
Status Install();
Status Uninstall();
Status Enable();
Status Disable();
Status Restart();
// "not installed", "installed (<task>)" or "installed (<task>) — <state>".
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
// configuration folder (but not the local backups in it) and the program file; keeps server
// folders. Failures become notes; every step runs.
UninstallResult UninstallApp(const std::function<void()>& stop_servers);

// Replacements for tests: a scheduler that records instead of registering, the program a
// detached daemon runs, and shorter waits.
struct Hooks {
  std::shared_ptr<platform::TaskScheduler> scheduler;  // null: the system's
  std::string program;                                 // "": this executable
  std::chrono::milliseconds ready_wait{5'000};         // each wait for a daemon to answer
  std::chrono::milliseconds stop_wait{150'000};        // for a daemon to stop its servers
};
void SetHooksForTesting(Hooks hooks);

// The scheduler that KV_TEST_SCHEDULER=<file> selects: it registers nothing and appends one
// line per call to the file ("create <program> <args...>", "run", "query", "end", "delete",
// "enable", "disable"); its task's state is replayed from those lines. Its "run" starts the
// registered command detached, as the system would, with the output appended to
// "<file>.out". Only tests set the variable.
std::unique_ptr<platform::TaskScheduler> NewRecordingScheduler(std::string file);

}  // namespace kv::service
