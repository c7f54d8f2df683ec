#include "platform/folder_picker.h"

#include <atomic>
#include <memory>

namespace kv::platform {

namespace {

// More than any path; a dialog that prints more is not answering.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

// PowerShell's own folder dialog; nothing when PowerShell is missing (Wine has none).
std::optional<Command> pickerCommand(const std::string& start) {
  std::string powershell = LookPath("powershell.exe");
  if (powershell.empty()) return std::nullopt;
  Command cmd = WindowsFolderPickerCommand(start);
  cmd.program = powershell;
  return cmd;
}

}  // namespace

bool FolderPickerAvailable() { return !LookPath("powershell.exe").empty(); }

Result<std::string> PickFolder(const Context& ctx, const std::string& start) {
  auto cmd = pickerCommand(start);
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
