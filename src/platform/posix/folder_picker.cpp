#include "platform/folder_picker.h"

#include <filesystem>

namespace kv::platform {

// zenity, else kdialog, with the start folder when it exists.
std::optional<Command> FolderPickerCommand(const std::string& start) {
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

bool FolderPickerAvailable() { return !LookPath("zenity").empty() || !LookPath("kdialog").empty(); }

}  // namespace kv::platform
