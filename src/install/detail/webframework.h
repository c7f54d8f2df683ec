// The pieces of the web framework starters: the Node.js tools, the Composer download, one run
// of a project tool with the tail of its output, and the development start scripts.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "install/install.h"

namespace kv::install::detail {

// Longest one project tool may run, and the output kept of it.
inline constexpr std::chrono::minutes kWebToolLimit{30};
inline constexpr size_t kWebOutputTailBytes = 16 * 1024;

// Keeps only the last kWebOutputTailBytes bytes written to it. Thread-safe.
class WebOutputTail {
 public:
  // Takes all of `bytes`, dropping the oldest ones beyond the cap; returns bytes.size().
  size_t Write(std::string_view bytes);
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

struct WebNodeTools {
  std::string node;     // the Node.js executable
  std::string npm_cli;  // npm's command-line script, run by `node`
};

// Where npm's script lives in the system's own Node.js packages.
inline const std::vector<std::string> kSystemNpmCli = {"/usr/share/nodejs/npm/bin/npm-cli.js",
                                                       "/usr/lib/node_modules/npm/bin/npm-cli.js"};

// Node.js from the search path and npm's script beside it, else the first of `fallbacks` that
// is a file.
kv::Result<WebNodeTools> webNodeTools(const std::vector<std::string>& fallbacks = kSystemNpmCli);

// Downloads composer.phar from the Composer site of the settings and writes it to `dest` (readable
// by all) only when its SHA-256 equals the one the site publishes beside it.
Status downloadComposer(const Installer& in, const Context& ctx, const std::string& dest);

// Runs `program` with `args` in `folder` (at most kWebToolLimit, or until `ctx` ends) with CI and
// telemetry opt-outs set and the program's folder first on PATH. A failure carries the last
// kWebOutputTailBytes of its standard output and error.
Status runWebTool(const Context& ctx, const std::string& program, const std::string& folder,
                  const std::vector<std::string>& args);

// "'...'" with every "'" written as '"'"'.
std::string shellWord(std::string_view word);
// "\"...\"" with every "%" doubled.
std::string batchWord(std::string_view word);

// start.bat and start.sh of `folder` that run `program` with `args` in "<folder>/site" on `port`.
Status writeWebFrameworkScripts(const std::string& folder, const std::string& program,
                                const std::vector<std::string>& args, int port);

}  // namespace kv::install::detail
