// The desktop's own folder dialog, shown on this PC for the web panel's create dialog. Windows
// runs a small PowerShell script; POSIX desktops run "zenity", else "kdialog". Either way the
// start folder travels in the environment variable KV_IMPORT_FOLDER and the program is started
// with an argument list, never through a shell.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/spawn.h"

namespace kv::platform {

// The dialog's title.
inline constexpr const char* kFolderPickerTitle = "Select the existing server folder";

// Whether this PC has a folder dialog program on its search path.
bool FolderPickerAvailable();

// Shows the dialog starting in `start` (used only when it names an existing folder) and waits
// until it closes: the chosen folder, "" when the user cancelled. When `ctx` is cancelled
// first the dialog is killed and the call fails; so does a dialog program that fails.
Result<std::string> PickFolder(const Context& ctx, const std::string& start);
// The system's dialog program with its arguments and environment; nothing when none is
// installed. Each system's own file defines it.
std::optional<Command> FolderPickerCommand(const std::string& start);

// The dialog's Windows command: powershell.exe with the script encoded as UTF-16LE base64, and
// the program's environment with KV_IMPORT_FOLDER appended.
Command WindowsFolderPickerCommand(const std::string& start);
// The script that command runs.
std::string WindowsFolderPickerScript();

// What the dialog printed: a leading UTF-8 byte order mark and surrounding white space go.
std::string FolderPickerAnswer(std::string_view out);

}  // namespace kv::platform
