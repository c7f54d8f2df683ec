// The Microsoft runtimes some Steam game servers need on Windows (Visual C++, legacy DirectX):
// which a game needs, which are missing, and installing the missing ones, each downloaded and
// run elevated and silently, Windows asking the user for permission. The outcome is told
// through messages; a game install never fails because of it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "install/install.h"

namespace kv::install {

struct Prerequisite {
  std::string id;                   // also the downloaded file's name: "vcredist-x64", "directx"
  std::string name;                 // for messages
  std::string url;                  // where the installer comes from
  std::string silent_args;          // unattended install
  std::function<bool()> installed;  // absent: counts as not installed
  bool extract_then_run = false;    // self-extracting archive whose setup must then be run
};

// Runs one program elevated and waits; the result is its exit code (-1 when it gave none).
using ElevatedRunner = std::function<kv::Result<int>(const Context&, const std::string& program,
                                                     const std::string& args)>;

class Prerequisites {
 public:
  // The checks and the runner of the platform; tests replace them.
  struct Hooks {
    std::function<bool(std::string_view arch)> vc_installed;
    std::function<bool()> dx_installed;
    // Installs one runtime; absent: download and run elevated (Install).
    std::function<Status(const Context&, const Prerequisite&)> install;
    ElevatedRunner run_elevated;
  };

  explicit Prerequisites(const Installer& in);
  Prerequisites(const Installer& in, Hooks hooks);

  // The runtimes a game needs, in install order.
  std::vector<Prerequisite> RequiredFor(std::string_view slug) const;
  // Those of RequiredFor whose check does not answer true, in the same order.
  std::vector<Prerequisite> Missing(std::string_view slug) const;
  // Installs every missing runtime, telling `say` (may be empty) what happens. True when nothing
  // was missing or everything ended up installed.
  bool Ensure(const Context& ctx, std::string_view slug,
              const std::function<void(const std::string&)>& say) const;
  // Downloads one runtime's installer to the temporary folder and runs it elevated.
  Status Install(const Context& ctx, const Prerequisite& p) const;

 private:
  Prerequisite vcRedist(std::string_view arch) const;
  Prerequisite directX() const;
  Status runElevated(const Context& ctx, const std::string& program, const std::string& args) const;
  Status runDirectXSetup(const Context& ctx, const std::string& archive) const;

  const Installer& in_;
  Hooks hooks_;
};

// " -ArgumentList '<args, single quotes doubled>'", or "" for blank arguments.
std::string ArgumentListClause(std::string_view args);
// The PowerShell command that starts `program` elevated, waits and exits with its exit code.
std::string ElevatedCommand(std::string_view program, std::string_view args);
// An installer's exit code in words: success for 0, 1638, 1641 and 3010.
Status InstallerExitStatus(int code);

}  // namespace kv::install
