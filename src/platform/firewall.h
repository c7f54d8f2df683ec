// The system firewall, reached through PowerShell scripts the caller writes and hands over
// encoded for PowerShell's -EncodedCommand. Where the system has no such firewall (POSIX),
// nothing runs: every probe prints "unknown" and no rule can be made.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/spawn.h"

namespace kv::platform {

class FirewallProbe {
 public:
  virtual ~FirewallProbe() = default;
  // Runs "powershell.exe -NoProfile -EncodedCommand <encoded>" hidden, without a console
  // window, for at most `timeout`; its standard output, or an error for a run that failed or
  // timed out.
  virtual Result<std::string> Probe(const std::string& encoded,
                                    std::chrono::milliseconds timeout) = 0;
  // Runs the same way without a time limit (the script may wait for the user's consent to an
  // elevation); its exit code, or an error when it could not run.
  virtual Result<int> Run(const std::string& encoded) = 0;
};

// The command a probe runs: "powershell.exe -NoProfile -EncodedCommand <encoded>", the
// program still to be found on the search path.
Command PowerShellCommand(const std::string& encoded);

// This system's firewall.
std::shared_ptr<FirewallProbe> NativeFirewallProbe();

}  // namespace kv::platform
