// The single-daemon lock and daemon.pid. The lock is held from WriteDaemonPID until
// RemoveDaemonPID or the end of the process.
#pragma once

#include "base/error.h"

namespace kv::service {

// Takes daemon.pid.lock and writes this process's id to daemon.pid.
Status WriteDaemonPID();
// Deletes daemon.pid and drops the lock, unless daemon.pid names another process.
void RemoveDaemonPID();
// True when daemon.pid names a live kestrova process other than this one.
bool DaemonRunning();

}  // namespace kv::service
