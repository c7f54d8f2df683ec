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
#include "session/store.h"

namespace kv::service {

struct EnsureResult {
  bool ready = false;  // a daemon answers on the control channel
  std::optional<Error> error;
};

struct UninstallResult {
  std::string kept_folder;
  std::vector<std::string> notes;
};

// The background service as the command line drives it. The defaults are this system's task
// scheduler, this executable and the product's waits; tests give their own.
class BackgroundService {
 public:
  struct Options {
    // The system's scheduler when null.
    std::shared_ptr<platform::TaskScheduler> scheduler;
    std::string program;                           // "": this executable
    std::chrono::milliseconds ready_wait{5'000};   // each wait for a daemon to answer
    std::chrono::milliseconds stop_wait{150'000};  // for a daemon to stop its servers
    // The terminal UI runs without the background service: EnsureRunning starts nothing.
    bool no_service = false;
  };
  // The preference "background_enabled" is read and written in `store`.
  BackgroundService(Options opts, std::shared_ptr<session::Store> store)
      : opts_(std::move(opts)), store_(std::move(store)) {}

  // The `service` sub-commands.
  Status Install();
  Status Uninstall();
  Status Enable();
  Status Disable();
  Status Restart();
  // "not installed", "installed (<task>)" or "installed (<task>) — <state>".
  std::string StatusText();

  // Before the terminal UI opens: use a daemon, start one, or let the UI run alone.
  EnsureResult EnsureRunning();

  // Removes the service, which stops a running daemon and so its servers; then stops whatever
  // still runs through `stop_servers` (when given); then removes the configuration folder (but
  // not the local backups in it) and the program file. Keeps server folders. Failures become
  // notes; every step runs.
  UninstallResult UninstallApp(const std::function<void()>& stop_servers);

 private:
  std::shared_ptr<platform::TaskScheduler> scheduler() const;
  Result<std::string> binPath() const;
  Status platformInstall(platform::TaskScheduler& s) const;
  bool waitReady() const;
  Status startDetached() const;
  Status stopBackground(platform::TaskScheduler& s,
                        const std::function<Status(platform::TaskScheduler&)>& step) const;

  const Options opts_;
  const std::shared_ptr<session::Store> store_;
};

}  // namespace kv::service
