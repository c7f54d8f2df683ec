// Windows PowerShell as the program uses it (the update, the folder dialog, the firewall): a
// powershell.exe that runs commands. Wine's runs nothing and reports success, which would make
// a dialog that never opens look available and firewall answers read empty.
#pragma once

#include <string>

namespace kv::platform {

// Whether the PowerShell at `powershell` runs commands: asked for its major version, it tells
// a number.
bool PowerShellRunsScripts(const std::string& powershell);

// The powershell.exe on the search path that runs commands; "" when there is none or it does
// not. Each program found is asked once for the life of the process.
std::string WorkingPowerShell();

}  // namespace kv::platform
