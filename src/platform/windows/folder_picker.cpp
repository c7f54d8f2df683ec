#include "platform/folder_picker.h"

namespace kv::platform {

// PowerShell's own folder dialog; nothing when PowerShell is missing (Wine has none).
std::optional<Command> FolderPickerCommand(const std::string& start) {
  std::string powershell = LookPath("powershell.exe");
  if (powershell.empty()) return std::nullopt;
  Command cmd = WindowsFolderPickerCommand(start);
  cmd.program = powershell;
  return cmd;
}

bool FolderPickerAvailable() { return !LookPath("powershell.exe").empty(); }

}  // namespace kv::platform
