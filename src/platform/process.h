// Process queries, process identity, tree kills and the program's own kill-on-close job.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process_id.h"

namespace kv::platform {

int CurrentPID();
// True when a process with this id exists and has not ended (an ended process that nobody has
// collected yet does not count).
bool PIDAlive(ProcessId pid);
// The executable path of a process, or "" when it cannot be read.
std::string ProcessImagePath(ProcessId pid);
// True when the process is alive and `name` is blank, its executable path cannot be read, or
// that path contains `name`, ignoring case.
bool PIDAliveWithName(ProcessId pid, std::string_view name);

// The identity token of a process: when it started, in decimal, and the id of the system's
// boot it started in, so that no process of a later boot has it; "" when that cannot be read.
// Process ids are reused, so a recorded id is trusted only together with its token.
std::string PIDIdentityToken(ProcessId pid);
// True when PIDAliveWithName holds and, when `token` is not empty, the process's current
// token is readable and equals `token`. An unreadable token never matches a recorded one.
bool PIDMatchesIdentity(ProcessId pid, std::string_view name, std::string_view token);
// A token recorded at `recorded_at` in today's form: itself when it has that form; for one an
// earlier version wrote without the boot (the start time alone), the process's current token
// when the start time is that process's and the record was written in this boot; else "",
// which matches no process.
std::string RenewedIdentityToken(ProcessId pid, std::string_view token,
                                 std::chrono::system_clock::time_point recorded_at);
// The process itself, then all its descendants, breadth first; {pid} when the process table
// cannot be read.
std::vector<ProcessId> ProcessTree(ProcessId pid);
// Kills a process and everything it started: its process group when it leads one, then each
// descendant that is still the process seen at the start of the call. Ids below 2 and the
// program's own id are ignored; the program's own group is never signalled.
void KillProcessTree(ProcessId pid);

// Puts the program into its kill-on-close job: every child it starts afterwards dies with
// it. Idempotent.
Status EnsureRootJob();
bool InRootJob();
// For a freshly started child, before exec: joins the root job's rules (parent-death signal)
// and exits at once when the parent is already gone. Async-signal-safe.
void PrepareChildForRootJob(ProcessId parent_pid);

}  // namespace kv::platform
