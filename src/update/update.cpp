#include "update/update.h"

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/crypto.h"
#include "base/embed.h"
#include "base/strings.h"
#include "platform/cachedir.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/powershell.h"
#include "platform/process.h"
#include "platform/self_install.h"
#include "platform/spawn.h"
#include "update/detail/run.h"

namespace kv::base {
const EmbeddedFS& Embedded_installer();
}  // namespace kv::base

namespace kv::update {

std::vector<std::string> InstallerEnvironment(const std::vector<std::string>& entries,
                                              const std::string& program_path, int pid,
                                              bool background_disabled) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    bool drop = base::EqualFold(name, "KV_UNINSTALL") || base::EqualFold(name, "KV_INSTALL_DIR") ||
                base::EqualFold(name, "KV_UPDATE_PID") || base::EqualFold(name, "PSModulePath") ||
                (background_disabled && base::EqualFold(name, "KV_NO_SERVICE"));
    if (!drop) out.push_back(e);
  }
  out.push_back("KV_INSTALL_DIR=" + platform::PathFromUTF8(program_path).parent_path().string());
  out.push_back("KV_UPDATE_PID=" + std::to_string(pid));
  if (background_disabled) out.push_back("KV_NO_SERVICE=1");
  return out;
}

Status ExecuteInstaller(const Context& ctx, const Installer& installer,
                        const std::string& program_path, const std::vector<std::string>& env,
                        bool background_disabled, const InstallerIO& io) {
  auto entries =
      InstallerEnvironment(env, program_path, platform::CurrentPID(), background_disabled);
  if (auto st = installer.Run(ctx, {.update = true}, entries, io); !st) {
    return Fail(Wrap(st.error(), "update failed"));
  }
  return Ok();
}

std::string_view InstallerScript() {
  return base::Embedded_installer().Read("install.ps1").value_or("");
}

platform::Command ScriptInstallerCommand(const std::string& powershell, const std::string& script,
                                         std::vector<std::string> env) {
  return platform::Command{.program = powershell,
                           .args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                    "Bypass", "-File", script, "-Update"},
                           .dir = "",
                           .env = std::move(env),
                           .program_variables = true};
}

namespace {

// A folder of its own in the temporary folder, removed with what it holds when it goes.
class UpdateFolder {
 public:
  UpdateFolder() = default;
  UpdateFolder(const UpdateFolder&) = delete;
  UpdateFolder& operator=(const UpdateFolder&) = delete;
  ~UpdateFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  Status Create() {
    path_ = (platform::PathFromUTF8(platform::TempDir()) /
             ("kestrova-update-" + base::HexLower(base::RandomBytes(8))))
                .string();
    return platform::MkdirAll(path_, platform::kPrivateDirMode);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

Status ExecuteInstallerScript(const std::string& powershell, const std::string& program_path,
                              const std::vector<std::string>& env, bool background_disabled,
                              const InstallerIO& io) {
  // Not cancelled once started: the script runs to its end, as a half-done swap would be
  // worse than the wait.
  auto failed = [](const Error& e) { return Fail(Wrap(e, "update failed")); };
  UpdateFolder folder;
  if (auto st = folder.Create(); !st) return failed(st.error());
  const std::string script = (platform::PathFromUTF8(folder.Path()) / "install.ps1").string();
  if (auto st = platform::WriteFileMode(script, InstallerScript(), platform::kPrivateFileMode);
      !st) {
    return failed(st.error());
  }
  auto entries =
      InstallerEnvironment(env, program_path, platform::CurrentPID(), background_disabled);
  auto code = detail::RunCopyingOutput(ScriptInstallerCommand(powershell, script, std::move(entries)),
                                       io.out);
  if (!code) return failed(code.error());
  if (*code != 0) return failed(Error("exit status " + std::to_string(*code)));
  return Ok();
}

Status RunUpdate(const std::vector<std::string>& args, const Installer& installer,
                 const InstallerIO& io, const session::Store& store) {
  if (!args.empty()) return Fail("usage: kestrova update");
  auto program = platform::ExecutablePath();
  if (!program) return Fail(program.error());
  io.out << "Updating Kestrova. Your login, settings and server files are kept.\n"
         << "The background host will restart; running game servers may stop. Reopen any other "
            "CLI sessions afterwards.\n"
         << std::flush;
  bool disabled = store.GetPref("background_enabled", "true").value_or("true") == "false";
  if (platform::ReleaseSystemName() == "windows") {
    if (auto ps = platform::WorkingPowerShell(); !ps.empty()) {
      return ExecuteInstallerScript(ps, *program, platform::CurrentEnvironment(), disabled, io);
    }
  }
  return ExecuteInstaller(Context::Background(), installer, *program,
                          platform::CurrentEnvironment(), disabled, io);
}

}  // namespace kv::update
