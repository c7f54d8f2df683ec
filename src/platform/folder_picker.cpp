// The parts of the folder dialog that are the same on every system: the Windows command text
// and the reading of the dialog's answer.
#include "platform/folder_picker.h"

#include "base/crypto.h"
#include "base/strings.h"

namespace kv::platform {

std::string WindowsFolderPickerScript() {
  return "$ErrorActionPreference = 'Stop'\n"
         "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false\n"
         "Add-Type -AssemblyName System.Windows.Forms\n"
         "[System.Windows.Forms.Application]::EnableVisualStyles()\n"
         "$dialog = New-Object System.Windows.Forms.FolderBrowserDialog\n"
         "try {\n"
         "  $dialog.Description = '" +
         std::string(kFolderPickerTitle) +
         "'\n"
         "  $dialog.ShowNewFolderButton = $false\n"
         "  $start = $env:KV_IMPORT_FOLDER\n"
         "  if ($start -and (Test-Path -LiteralPath $start -PathType Container)) {\n"
         "    $dialog.SelectedPath = $start\n"
         "  }\n"
         "  if ($dialog.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) {\n"
         "    [Console]::Out.Write($dialog.SelectedPath)\n"
         "  }\n"
         "} finally {\n"
         "  $dialog.Dispose()\n"
         "}\n";
}

Command WindowsFolderPickerCommand(const std::string& start) {
  std::string script = WindowsFolderPickerScript();
  // PowerShell takes an encoded command as UTF-16LE; the script is ASCII.
  std::string utf16;
  for (char c : script) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  auto env = CurrentEnvironment();
  env.push_back("KV_IMPORT_FOLDER=" + start);
  return {.program = "powershell.exe",
          .args = {"-NoProfile", "-STA", "-EncodedCommand", base::Base64Encode(utf16)},
          .env = std::move(env)};
}

std::string FolderPickerAnswer(std::string_view out) {
  if (out.starts_with("\xEF\xBB\xBF")) out.remove_prefix(3);
  return std::string(base::TrimSpace(out));
}

}  // namespace kv::platform
