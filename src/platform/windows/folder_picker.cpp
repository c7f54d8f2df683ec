#include "platform/folder_picker.h"

#include "platform/powershell.h"

namespace kv::platform {

// PowerShell's own folder dialog; nothing without a PowerShell that runs commands (Wine's runs
// none).
std::optional<Command> FolderPickerCommand(const std::string& start) {
  std::string powershell = WorkingPowerShell();
  if (powershell.empty()) return std::nullopt;
  Command cmd = WindowsFolderPickerCommand(start);
  cmd.program = powershell;
  return cmd;
}

bool FolderPickerAvailable() { return !WorkingPowerShell().empty(); }

}  // namespace kv::platform
