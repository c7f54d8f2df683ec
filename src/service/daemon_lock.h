// The single-daemon lock and daemon.pid.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "platform/files.h"

namespace kv::service {

// The running daemon's hold on daemon.pid.lock, from WriteDaemonPID until Remove, its
// destruction or the end of the process. The daemon's run mode owns it. Not thread-safe.
class DaemonLock {
 public:
  DaemonLock(DaemonLock&& o) noexcept
      : lock_(std::exchange(o.lock_, std::nullopt)), pid_path_(std::move(o.pid_path_)) {}
  DaemonLock& operator=(DaemonLock&& o) noexcept;
  ~DaemonLock() { Remove(); }

  // Deletes daemon.pid and drops the lock, unless daemon.pid names another process (the lock
  // then ends with this one). Idempotent.
  void Remove();

 private:
  friend Result<DaemonLock> WriteDaemonPID();
  DaemonLock(platform::FileLock lock, std::string pid_path)
      : lock_(std::move(lock)), pid_path_(std::move(pid_path)) {}

  std::optional<platform::FileLock> lock_;
  std::string pid_path_;
};

// Takes daemon.pid.lock and writes this process's id to daemon.pid; a second daemon fails with
// "another kestrova daemon is already running: <lock error>".
Result<DaemonLock> WriteDaemonPID();
// True when daemon.pid names a process other than this one and a daemon holds the lock.
bool DaemonRunning();

}  // namespace kv::service
