#include "bot/npm.h"

#include <mutex>
#include <set>

#include "base/strings.h"
#include "install/child_output.h"
#include "install/nodejs.h"
#include "local/server_env.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/script.h"
#include "platform/spawn.h"

namespace kv::bot {

namespace {

// What npm prints is kept up to this many bytes (the end of it), enough for its last errors.
constexpr std::size_t kNpmOutputKeep = 256 * 1024;
constexpr std::size_t kNpmFailureBytes = 400;

const std::vector<std::string>& npmInstallArgs() {
  // No package's lifecycle script runs: the bot's packages need none, and nothing downloaded
  // runs on this PC during an install.
  static const std::vector<std::string> args = {"install", "--no-audit", "--no-fund",
                                                "--loglevel=error", "--ignore-scripts"};
  return args;
}

platform::Command npmCommand(const std::string& folder) {
  platform::Command cmd{.dir = folder, .env = npmEnvironment()};
  if (std::string cli = install::findNpmCli(); !cli.empty()) {
    std::string node = install::findNodeExecutable();
    cmd.program = node.empty() ? platform::LookPath("node") : node;
    if (cmd.program.empty()) cmd.program = "node";
    cmd.args.push_back(cli);
  } else if (platform::NativeScriptKind() == platform::ScriptKind::Batch) {
    cmd.program = platform::ScriptInterpreter();
    cmd.args = {"/d", "/c", "npm"};
  } else {
    cmd.program = platform::LookPath("npm");
    if (cmd.program.empty()) cmd.program = "npm";
  }
  for (const auto& a : npmInstallArgs()) cmd.args.push_back(a);
  return cmd;
}

// The child's output, of which the last kNpmOutputKeep bytes are kept. Thread-safe.
class NpmOutput {
 public:
  void Write(std::string_view data) {
    std::lock_guard lock(mu_);
    text_ += data;
    if (text_.size() > 2 * kNpmOutputKeep) text_.erase(0, text_.size() - kNpmOutputKeep);
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_.size() > kNpmOutputKeep ? text_.substr(text_.size() - kNpmOutputKeep) : text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Runs the command to its end (or the end of `ctx`, which ends the child's whole tree) and
// collects its output; true when it exited with code 0.
bool runCollecting(const Context& ctx, const platform::Command& cmd, NpmOutput& output) {
  auto child = platform::Spawn(cmd, platform::Stdio{.out = true, .err_to_out = true});
  if (!child) {
    output.Write(child.error().What());
    return false;
  }
  const int code =
      install::RunToExit(ctx, **child, [&output](std::string_view data) { output.Write(data); });
  return code == 0 && !ctx.Done();
}

}  // namespace

std::vector<std::string> npmEnvironment() {
  return local::ServerEnvironment(platform::CurrentEnvironment());
}

Status runNpmInstall(const Context& ctx, const std::string& folder) {
  if (auto st = platform::MkdirAll(folder, platform::kSharedDirMode); !st) return st;
  NpmOutput output;
  if (runCollecting(ctx, npmCommand(folder), output)) return Ok();
  return Fail("npm install failed: " + describeNpmFailure(output.Text()));
}

std::string describeNpmFailure(std::string_view output) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  std::string text(output);
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
  for (auto& line : base::Split(text, '\n')) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (base::TrimSpace(line).empty() || !seen.insert(line).second) continue;
    kept.push_back(std::move(line));
  }
  std::string out(base::TrimSpace(base::Join(kept, "\n")));
  if (out.empty()) out = "npm said nothing.";
  if (out.size() > kNpmFailureBytes) {
    std::size_t from = out.size() - kNpmFailureBytes;
    // Not from the middle of a character.
    for (int i = 0;
         i < 3 && from < out.size() && (static_cast<unsigned char>(out[from]) & 0xC0) == 0x80;
         ++i) {
      ++from;
    }
    out = out.substr(from);
  }
  std::string hint = npmFailureHint(out);
  return hint.empty() ? out : out + "\n\n" + hint;
}

std::string npmFailureHint(std::string_view text) {
  const std::string lower = base::ToLower(text);
  auto any = [&lower](std::initializer_list<std::string_view> phrases) {
    for (auto p : phrases) {
      if (lower.find(p) != std::string::npos) return true;
    }
    return false;
  };
  if (any({"current directory is invalid", "unc paths are not supported",
           "the system cannot find the path specified"})) {
    return "Windows refused the folder as a working directory, which is almost always a cmd.exe "
           "AutoRun script on this PC. Check it with:\n"
           "  reg query \"HKCU\\Software\\Microsoft\\Command Processor\" /v AutoRun\n"
           "  reg query \"HKLM\\Software\\Microsoft\\Command Processor\" /v AutoRun\n"
           "and delete the AutoRun value it finds.";
  }
  if (any({"not recognized as an internal or external command", "command not found"})) {
    return "npm was not found. Install Node.js LTS (" + std::string(kNodeInstallCommand) +
           ") and open a new terminal.";
  }
  if (any({"eacces", "eperm", "operation not permitted"})) {
    return "The install was blocked from writing to the bot folder. Antivirus or folder "
           "permissions are the usual cause.";
  }
  if (any({"enotfound", "etimedout", "econnreset", "proxy"})) {
    return "npm could not reach the registry. Check the connection, or the proxy/firewall between "
           "this machine and registry.npmjs.org.";
  }
  return "";
}

}  // namespace kv::bot
