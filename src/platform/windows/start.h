// Starting processes and their jobs, shared by Spawn, StartDetached and the job code.
#pragma once

#include "platform/spawn.h"
#include "platform/windows/win.h"

namespace kv::platform::win {

// The command line CreateProcessW gets for `cmd`.
std::wstring CommandLine(const Command& cmd);
// The UTF-16 environment block of `env`.
std::wstring EnvironmentBlock(const std::vector<std::string>& env);
// Starts `cmd` with the given standard handles, which are all the child inherits.
Result<PROCESS_INFORMATION> StartProcess(const Command& cmd, HANDLE in, HANDLE out, HANDLE err,
                                         DWORD flags);

// Makes the kill-on-close job of a child started suspended (its own children join it) and
// keeps it for AssignProcessJob.
void MakeChildJob(DWORD pid, HANDLE process);
// Drops the job kept for a child that has been collected.
void ForgetChildJob(DWORD pid);

}  // namespace kv::platform::win
