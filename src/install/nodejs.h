// Where Node.js and npm live on this PC, for the installers and the Discord bot that run them.
#pragma once

#include <string>

namespace kv::install {

// The Node.js executable found on the search path, made absolute; "" when there is none.
std::string findNodeExecutable();
// npm's command-line script beside that executable (node_modules/npm/bin/npm-cli.js, then the
// same under ../lib and under ..), made absolute; "" when there is none or no Node.js.
std::string findNpmCli();

}  // namespace kv::install
