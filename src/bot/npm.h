// npm in a bot folder: installing the bot's packages and telling the user why it failed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kv::bot {

// The command that installs Node.js on the product's system, named in the failure texts.
inline constexpr std::string_view kNodeInstallCommand = "winget install -e --id OpenJS.NodeJS.LTS";

// Runs `npm install` in the folder (made first, readable by all): through Node.js and npm-cli.js
// when that is found, else the npm command. Downloaded packages run none of their install scripts,
// and npm gets none of the program's own settings and secrets. The child ends with `ctx`. Error:
// "npm install failed: <describeNpmFailure of its output>".
Status runNpmInstall(const Context& ctx, const std::string& folder);

// npm's output for the user: blank and repeated lines dropped, at most its last 400 bytes,
// with a hint for the failures that have a known cause.
std::string describeNpmFailure(std::string_view output);
// The hint for a failure text, "" when none applies.
std::string npmFailureHint(std::string_view text);

// The environment npm runs in: the program's without its own variables (see
// local::ServerEnvironment).
std::vector<std::string> npmEnvironment();

}  // namespace kv::bot
