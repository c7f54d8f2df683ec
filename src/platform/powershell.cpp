#include "platform/powershell.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string_view>

#include "base/strings.h"
#include "platform/spawn.h"

namespace kv::platform {

bool PowerShellRunsScripts(const std::string& powershell) {
  Command probe{.program = powershell,
                .args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                         "$PSVersionTable.PSVersion.Major"}};
  auto out = RunCaptured(probe, std::chrono::seconds(30));
  if (!out) return false;
  std::string_view major = base::TrimSpace(*out);
  return !major.empty() && major.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string WorkingPowerShell() {
  std::string found = LookPath("powershell.exe");
  if (found.empty()) return {};
  // A probe starts PowerShell, which takes a moment: pages that ask whether the dialog is
  // there must not wait for one each time.
  static std::mutex mu;
  static std::map<std::string, bool> answered;
  std::lock_guard lock(mu);
  auto [it, fresh] = answered.try_emplace(found, false);
  if (fresh) it->second = PowerShellRunsScripts(found);
  return it->second ? found : std::string();
}

}  // namespace kv::platform
