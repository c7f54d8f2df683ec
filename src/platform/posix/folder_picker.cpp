#include "platform/folder_picker.h"

#include <atomic>
#include <filesystem>
#include <memory>

namespace kv::platform {

namespace {

// More than any path; a dialog that prints more is not answering.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

// The dialog program and its arguments; nothing when neither is installed.
std::optional<Command> pickerCommand(const std::string& start) {
  std::error_code ec;
  std::string folder;
  if (!start.empty() && std::filesystem::is_directory(start, ec)) {
    folder = std::filesystem::absolute(start, ec).string();
  }
  std::vector<std::string> env = CurrentEnvironment();
  env.push_back("KV_IMPORT_FOLDER=" + start);
  if (std::string zenity = LookPath("zenity"); !zenity.empty()) {
    std::vector<std::string> args{"--file-selection", "--directory",
                                  std::string("--title=") + kFolderPickerTitle};
    if (!folder.empty()) args.push_back("--filename=" + folder + "/");
    return Command{.program = zenity, .args = std::move(args), .env = std::move(env)};
  }
  if (std::string kdialog = LookPath("kdialog"); !kdialog.empty()) {
    std::vector<std::string> args{"--title", kFolderPickerTitle, "--getexistingdirectory"};
    // An absolute path never reads as an option.
    if (!folder.empty()) args.push_back(folder);
    return Command{.program = kdialog, .args = std::move(args), .env = std::move(env)};
  }
  return std::nullopt;
}

}  // namespace

bool FolderPickerAvailable() { return !LookPath("zenity").empty() || !LookPath("kdialog").empty(); }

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
  // Both programs end with status 1 when the user cancels.
  if (code == 1 && answer.empty()) return std::string();
  if (code != 0) return Fail("the folder dialog ended with status " + std::to_string(code));
  return answer;
}

}  // namespace kv::platform
