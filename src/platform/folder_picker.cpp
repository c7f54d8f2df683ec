// The parts of the folder dialog that are the same on every system: running the system's dialog
// program, the Windows command text and the reading of the dialog's answer.
#include "platform/folder_picker.h"

#include <atomic>
#include <memory>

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

namespace {

// More than any path; a dialog that prints more is not answering.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

}  // namespace

Result<std::string> PickFolder(const Context& ctx, const std::string& start) {
  auto cmd = FolderPickerCommand(start);
  if (!cmd) return Fail("no folder dialog program is installed");
  auto started = Spawn(*cmd, Stdio{.out = true});
  if (!started) return Fail(started.error());
  // Shared with the cancel hook, which may still be running when this call returns.
  std::shared_ptr<ChildProcess> child = std::move(*started);
  auto killed = std::make_shared<std::atomic<bool>>(false);
  auto hook = ctx.OnCancel([child, killed] {
    *killed = true;
    child->KillTree();
  });
  auto out = child->TakeStdout();
  std::string text;
  bool too_long = false;
  char buf[4096];
  for (;;) {
    auto n = out->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    if (text.size() + *n > kMaxAnswerBytes) {
      too_long = true;
      child->KillTree();
      break;
    }
    text.append(buf, *n);
  }
  int code = child->WaitExit();
  ctx.RemoveOnCancel(hook);
  child->Release();
  if (*killed || ctx.Done()) return Fail("the folder dialog was closed: the request ended");
  if (too_long) return Fail("the folder dialog printed too much");
  std::string answer = FolderPickerAnswer(text);
  // The script ends with status 1 when the user cancels.
  if (code == 1 && answer.empty()) return std::string();
  if (code != 0) return Fail("the folder dialog ended with status " + std::to_string(code));
  return answer;
}

}  // namespace kv::platform
