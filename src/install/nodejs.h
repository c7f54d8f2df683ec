// Where Node.js and npm live on this PC, for the installers and the Discord bot that run them.
#pragma once

#include <string>
#include <vector>

namespace kv::install {

// The Node.js executable: the one found on the search path, made absolute; else the first
// "node.exe" in wellKnownNodeDirs; "" when there is none.
std::string findNodeExecutable();
// The folders Node.js installers put it in, in search order: ProgramFiles (C:\Program Files
// when unset), ProgramW6432 and ProgramFiles(x86), each with "nodejs"; LOCALAPPDATA with
// "Programs\nodejs" and with "Volta\bin". A folder whose variable is unset or empty is left out.
std::vector<std::string> wellKnownNodeDirs();
// npm's command-line script beside that executable (node_modules/npm/bin/npm-cli.js, then the
// same under ../lib and under ..), made absolute; "" when there is none or no Node.js.
std::string findNpmCli();

}  // namespace kv::install
