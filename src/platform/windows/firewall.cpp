#include "platform/firewall.h"

#include "platform/powershell.h"
#include "platform/spawn.h"

namespace kv::platform {

namespace {

class WindowsFirewallProbe : public FirewallProbe {
 public:
  Result<std::string> Probe(const std::string& encoded,
                            std::chrono::milliseconds timeout) override {
    auto cmd = command(encoded);
    if (!cmd) return Fail(cmd.error());
    return RunCaptured(*cmd, timeout);
  }

  Result<int> Run(const std::string& encoded) override {
    auto cmd = command(encoded);
    if (!cmd) return Fail(cmd.error());
    auto child = Spawn(*cmd, Stdio{});
    if (!child) return Fail(child.error());
    int code = (*child)->WaitExit();
    (*child)->Release();
    return code;
  }

 private:
  static Result<Command> command(const std::string& encoded) {
    Command cmd = PowerShellCommand(encoded);
    // An empty answer from a PowerShell that runs nothing would read as "no rule".
    std::string found = WorkingPowerShell();
    if (found.empty()) {
      return Fail("no powershell.exe that runs commands: the firewall cannot be reached");
    }
    cmd.program = found;
    return cmd;
  }
};

}  // namespace

std::shared_ptr<FirewallProbe> NativeFirewallProbe() {
  return std::make_shared<WindowsFirewallProbe>();
}

}  // namespace kv::platform
