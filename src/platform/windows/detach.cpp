#include "platform/detach.h"

#include "platform/windows/start.h"

namespace kv::platform {

Status StartDetached(const Command& cmd, const std::string& log_path) {
  win::OwnerOnly owner;
  SECURITY_ATTRIBUTES* sa = owner.Attributes(true);
  SECURITY_ATTRIBUTES plain{sizeof plain, nullptr, TRUE};
  // Appends only: every write lands at the end, whoever else writes the log.
  HANDLE log = ::CreateFileW(win::WidePath(log_path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             sa ? sa : &plain, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return Fail(win::LastError("open " + log_path));
  NativeHandle log_owned = win::Own(log);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return Fail(win::LastError("open NUL"));
  NativeHandle nul_owned = win::Own(nul);
  // Out of the program's job (it must outlive the program), without a console (deaf to the
  // caller's Ctrl+C and console close) and in a process group of its own.
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  auto pi = win::StartProcess(cmd, nul, log, log, flags);
  if (!pi) {
    // Outside any job that forbids breakaway there is nothing to break away from.
    pi = win::StartProcess(cmd, nul, log, log, flags & ~CREATE_BREAKAWAY_FROM_JOB);
  }
  if (!pi) return Fail(pi.error());
  ::CloseHandle(pi->hThread);
  ::CloseHandle(pi->hProcess);
  return Ok();
}

// Windows keeps no ended children waiting to be collected.
int CollectDetached() { return 0; }

Result<Command> UntiedCommand(const Command& cmd) {
  Command out = cmd;
  out.untied = true;
  return out;
}

}  // namespace kv::platform
