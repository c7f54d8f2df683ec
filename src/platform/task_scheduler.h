// The system's scheduler of per-user background tasks, which runs `kestrova daemon` when the
// user logs on. Windows keeps it as a Scheduled Task; POSIX as a systemd user unit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kv::platform {

// Kind of the error of an operation that this system cannot perform at all.
inline constexpr ErrorKind ErrSchedulerUnavailable{
    "the background service is not available on this system"};

// The program's one logon task. Not thread-safe: one caller at a time.
class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;

  // How status texts name the task ("Scheduled Task Kestrova").
  virtual std::string TaskName() const = 0;
  // Registers the task to run `program` with `args` at logon, replacing one that exists.
  virtual Status Create(const std::string& program, const std::vector<std::string>& args) = 0;
  // Starts the task now.
  virtual Status Run() = 0;
  // The task's description as "Key: value" lines, among them "Status: <state>"; an error when
  // the task does not exist.
  virtual Result<std::string> Query() = 0;
  // Ends the task's running instance.
  virtual Status End() = 0;
  virtual Status Delete() = 0;
  virtual Status SetEnabled(bool enabled) = 0;
};

// The scheduler of this system.
std::unique_ptr<TaskScheduler> NewTaskScheduler();

}  // namespace kv::platform
