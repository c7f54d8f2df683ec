#include "update/update.h"

#include <filesystem>
#include <string_view>

#include "base/strings.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/spawn.h"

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
  out.push_back("KV_INSTALL_DIR=" + std::filesystem::path(program_path).parent_path().string());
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
  return ExecuteInstaller(Context::Background(), installer, *program,
                          platform::CurrentEnvironment(), disabled, io);
}

}  // namespace kv::update
