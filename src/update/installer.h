// The installer that puts a published version of the program in place of the installed one,
// or removes the program. It is the stand-in, run inside the program, for the installer script
// that the Windows build runs, with the same switches, environment and messages:
//   KV_INSTALL_DIR  folder to install into (else the folder of the program found on PATH,
//                   else the per-user program folder)
//   KV_UPDATE_PID   process id of the program that runs the update (digits only)
//   KV_NO_SERVICE   "1": leave the background service alone
//   KV_VERSION      a version to install instead of the newest
//   KV_UNINSTALL    "1": uninstall, as the uninstall switch
// Nothing of the installed program is touched until the archive has passed its checksum, and
// a failed replacement puts the old program back.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/task_scheduler.h"
#include "update/settings.h"

namespace kv::update {

struct Switches {
  bool update = false;     // -Update: show the installed version first
  bool uninstall = false;  // -Uninstall
  bool yes = false;        // -Yes: remove the configuration without asking
};

// Where the installer talks to the user.
struct InstallerIO {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool color = false;  // progress in cyan, notes in yellow
};

class Installer {
 public:
  struct Options {
    Settings settings;
    // The logon task an uninstall ends and deletes; null: the system's.
    std::shared_ptr<platform::TaskScheduler> scheduler;
    // Renames a file within its folder; the swap and its rollback go through it.
    std::function<Status(const std::string& from, const std::string& to)> rename_file;
    // Pause between the attempts to delete a program file that may still be running.
    std::chrono::milliseconds delete_retry_pause{600};
  };

  explicit Installer(Options opts);

  // Runs to the end or to the first failed step, whose error is returned. `env` holds
  // "NAME=value" entries: the installer's variables are read from it and the programs it
  // starts get it as their environment.
  Status Run(const Context& ctx, const Switches& sw, const std::vector<std::string>& env,
             const InstallerIO& io) const;

 private:
  Options opts_;
};

}  // namespace kv::update
