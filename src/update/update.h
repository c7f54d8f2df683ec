// `kestrova update`: replaces the installed program with the newest published version through
// the installer, keeping the login, settings and server files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/spawn.h"
#include "session/store.h"
#include "update/installer.h"

namespace kv::update {

// The installer's environment for an update of the program at `program_path` by process
// `pid`: `entries` without KV_UNINSTALL, KV_INSTALL_DIR, KV_UPDATE_PID and PSModulePath (names
// compared without regard to case), nor KV_NO_SERVICE when the background is disabled; then
// KV_INSTALL_DIR (the program's folder), KV_UPDATE_PID and, when the background is disabled,
// KV_NO_SERVICE=1.
std::vector<std::string> InstallerEnvironment(const std::vector<std::string>& entries,
                                              const std::string& program_path, int pid,
                                              bool background_disabled);

// Runs `installer` as an update of the program at `program_path`; its failure reads
// "update failed: <cause>".
Status ExecuteInstaller(const Context& ctx, const Installer& installer,
                        const std::string& program_path, const std::vector<std::string>& env,
                        bool background_disabled, const InstallerIO& io);

// The installer script that the Windows build runs with Windows PowerShell, as install.ps1:
// the in-program installer's steps, switches, environment and messages, also published on its
// own to install and uninstall the program.
std::string_view InstallerScript();

// The command that runs the installer script at `script` as an update through the PowerShell
// at `powershell`, with `env` ("NAME=value") as its whole environment.
platform::Command ScriptInstallerCommand(const std::string& powershell, const std::string& script,
                                         std::vector<std::string> env);

// Runs the installer script through the PowerShell at `powershell` as an update of the program
// at `program_path`: written as install.ps1 (owner read/write) into a new folder
// "kestrova-update-<random>" of the temporary folder, which goes when it ends, with the
// environment of InstallerEnvironment; its output and errors go to `io.out`. Its failure reads
// "update failed: <cause>".
Status ExecuteInstallerScript(const std::string& powershell, const std::string& program_path,
                              const std::vector<std::string>& env, bool background_disabled,
                              const InstallerIO& io);

// The `update` command with the arguments after it: updates the running program in place,
// through the installer script where Windows PowerShell runs, else through `installer`.
// Whether the background service is off is read from `store`.
Status RunUpdate(const std::vector<std::string>& args, const Installer& installer,
                 const InstallerIO& io, const session::Store& store);

}  // namespace kv::update
