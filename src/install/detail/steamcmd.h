// Installing the games of the Steam table through SteamCMD, logged in anonymously: SteamCMD
// itself, the game files with SteamCMD's output turned into progress and readable failures, the
// Windows runtimes, the start scripts and a few default configuration files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "install/install.h"
#include "games/steam.h"
#include "install/steam.h"
#include "platform/confined.h"
#include "platform/spawn.h"

namespace kv::install::detail {

kv::Result<InstallResult> installSteam(const Installer& in, const Context& ctx,
                                       const Progress& progress, const Options& opts);

// Downloads and unpacks the SteamCMD package of `system` into `dir` unless its program is
// already there.
Status ensureSteamCMD(const Installer& in, const Context& ctx, const std::string& dir,
                      const Progress& progress, games::System system = games::ThisSystem());
// Unpacks a downloaded SteamCMD package beneath `dir` and makes its programs executable.
Status unpackSteamCMD(const Installer& in, const Context& ctx, const std::string& archive,
                      const platform::ConfinedDir& dir, const games::SteamCmdPackage& pkg);
Status markSteamCMDExecutable(const platform::ConfinedDir& dir, const games::SteamCmdPackage& pkg);
// Lets SteamCMD fetch and validate the `system` build of the game's files into `server_dir`.
Status runSteamCMD(const Installer& in, const Context& ctx, const std::string& steamcmd_dir,
                   const std::string& server_dir, std::string_view slug, const Progress& progress,
                   const SteamGame& game, games::System system = games::ThisSystem());

struct SteamRun {
  std::string tail;                // the last 4000 bytes of the output
  std::optional<std::string> err;  // the process's error, when it failed or did not start
  int exit_code = 0;
};

// SteamCMD asks to be started again with this exit code after it replaced itself (steamcmd.sh
// does so by itself; the Windows program and anything run directly hand it back to us).
inline constexpr int kSteamRestartExit = 42;
// Runs of one SteamCMD command at most, restarts included.
inline constexpr int kSteamRuns = 3;
// Whether a run ended in a way that the same command run again gets past: a restart asked for,
// or a first run after a self-update that did not know the app yet.
bool steamCMDWantsRerun(const SteamRun& run);
// runSteamCMDStreaming, run again while steamCMDWantsRerun says so, kSteamRuns times at most.
SteamRun runSteamCMDRestarting(const Context& ctx, const platform::Command& cmd,
                               const Progress& progress);
// Runs SteamCMD with its output merged into one pipe; "progress: N" lines become progress from
// 0.55 to 0.80 that never goes down. The child's tree is killed when `ctx` is cancelled.
SteamRun runSteamCMDStreaming(const Context& ctx, const platform::Command& cmd,
                              const Progress& progress);
// Whether a run failed, and why.
std::optional<std::string> steamCMDFailed(std::string_view tail,
                                          const std::optional<std::string>& err);
std::string steamCMDReason(std::string_view tail, const std::optional<std::string>& err);

// start.bat and start.sh in `install_dir`; the passwords in the arguments are made here, one
// per install, and the scripts holding them are readable by their owner only.
Status writeSteamStartScripts(const std::string& install_dir, const std::string& server_dir,
                              int port, const SteamGame& game,
                              games::System system = games::ThisSystem());
Status writeSteamGameDefaults(const std::string& install_dir, const std::string& server_dir,
                              const Options& opts);
// 10 random bytes as 20 lower-case hexadecimal digits.
std::string newInstallSecret();

}  // namespace kv::install::detail
