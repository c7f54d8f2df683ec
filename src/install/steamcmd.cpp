#include "install/detail/steamcmd.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>

#include "archive/archive.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "games/loaders.h"
#include "install/detail/archive.h"
#include "install/detail/fetch.h"
#include "install/detail/files.h"
#include "install/detail/progress.h"
#include "install/detail/startscript.h"
#include "install/detail/support.h"
#include "install/prereq.h"
#include "install/startscript.h"
#include "local/rcon.h"
#include "platform/cachedir.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kv::install::detail {

namespace {

namespace fs = std::filesystem;

constexpr size_t kSteamLineLimit = 1 << 20;
constexpr size_t kSteamTail = 4000;

using detail::report;

std::string join(const std::string& dir, std::string_view name) {
  return (platform::PathFromUTF8(dir) / name).string();
}

std::string steamPathError(const std::string& folder) {
  return fmt::format(
      "SteamCMD cannot work in this folder because its path is not plain ASCII:\n"
      "  {}\n"
      "This is a SteamCMD limitation (accents and other non-English characters, usually from "
      "the account name).\n"
      "Create this server in a folder such as C:\\Kestrova instead.",
      folder);
}

std::string steamcmdUnixNanos() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

}  // namespace

std::string newInstallSecret() { return base::HexLower(base::RandomBytes(10)); }

Status ensureSteamCMD(const Installer& in, const Context& ctx, const std::string& dir,
                      const Progress& progress, games::System system) {
  if (auto st = platform::MkdirAll(dir, platform::kSharedDirMode); !st) return st;
  const games::SteamCmdPackage& pkg = games::SteamCmdFor(system);
  auto folder = platform::ConfinedDir::Open(dir);
  if (!folder) return Fail(folder.error());
  if (auto have = folder->Stat(pkg.program); have && have->type == platform::FileType::kFile) {
    return Ok();
  }
  std::string archive = join(platform::TempDir(), "steamcmd_" + steamcmdUnixNanos() +
                                                      (pkg.tarball ? ".tar.gz" : ".zip"));
  ScopedDownload remove(archive);
  if (auto st = downloadFile(in, ctx, in.GetSettings().steamcmd_url + std::string(pkg.download),
                             archive, progress, 0.08, 0.22);
      !st) {
    return st;
  }
  return unpackSteamCMD(in, ctx, archive, *folder, pkg);
}

Status unpackSteamCMD(const Installer& in, const Context& ctx, const std::string& archive,
                      const platform::ConfinedDir& dir, const games::SteamCmdPackage& pkg) {
  archive::ExtractOptions opts{.format = pkg.tarball ? archive::Format::kTar : archive::Format::kZip,
                               .label = pkg.tarball ? "tar" : "zip",
                               .links = archive::Links::kAsFile,
                               .ctx = ctx};
  opts.limits.max_total_bytes = in.GetSettings().max_extract_bytes;
  if (auto st = archive::ExtractAllBeneath(archive, dir, opts); !st) return st;
  return markSteamCMDExecutable(dir, pkg);
}

Status markSteamCMDExecutable(const platform::ConfinedDir& dir, const games::SteamCmdPackage& pkg) {
  for (std::string_view name : pkg.executables) {
    auto f = dir.OpenRead(name);
    if (!f) {
      // The program itself must be there; what it starts may come with its first update.
      if (name == pkg.program) {
        return Fail(fmt::format("the SteamCMD package holds no {}", pkg.program));
      }
      continue;
    }
    if (auto st = f->SetMode(platform::kExecutableMode); !st) return st;
  }
  return Ok();
}

SteamRun runSteamCMDStreaming(const Context& ctx, const platform::Command& cmd,
                              const Progress& progress) {
  SteamRun run;
  auto child = platform::Spawn(cmd, platform::Stdio{.out = true, .err_to_out = true});
  if (!child) {
    run.err = child.error().What();
    return run;
  }
  platform::ChildProcess& proc = **child;
  auto out = proc.TakeStdout();
  auto cancel_id = ctx.OnCancel([&proc] { proc.KillTree(); });
  static const RE2 kProgress(R"((?i)progress:\s*([0-9]+(?:\.[0-9]+)?))");
  double last = 0.55;
  std::string buffer;
  LineReader lines(*out, kSteamLineLimit);
  while (auto line = lines.Next()) {
    buffer += *line;
    buffer += '\n';
    // Only the tail is ever used.
    if (buffer.size() > 4 * kSteamTail) buffer.erase(0, buffer.size() - kSteamTail);
    std::string number;
    if (!RE2::PartialMatch(*line, kProgress, &number)) continue;
    auto n = base::ParseDouble(number);
    if (!n) continue;
    last = std::max(last, 0.55 + *n / 100 * 0.25);
    report(progress, last, "Steam: " + shortLine(base::TrimSpace(*line)));
  }
  int code = proc.WaitExit();
  ctx.RemoveOnCancel(cancel_id);
  proc.Release();
  run.exit_code = code;
  run.tail = lastBytes(buffer, kSteamTail);
  if (ctx.Done()) {
    run.err = ctx.Err().error().What();
  } else if (code != 0) {
    run.err = exitText(code);
  }
  return run;
}

bool steamCMDWantsRerun(const SteamRun& run) {
  if (run.exit_code == kSteamRestartExit) return true;
  // The first run after SteamCMD updated itself may not know the app yet; the next one does.
  return base::ContainsFold(run.tail, "missing configuration") &&
         !base::ContainsFold(run.tail, "success! app");
}

SteamRun runSteamCMDRestarting(const Context& ctx, const platform::Command& cmd,
                               const Progress& progress) {
  SteamRun run;
  for (int attempt = 1; attempt <= kSteamRuns; ++attempt) {
    run = runSteamCMDStreaming(ctx, cmd, progress);
    if (ctx.Done() || !steamCMDWantsRerun(run) || attempt == kSteamRuns) break;
    report(progress, 0.55, "SteamCMD updated itself; running it again...");
  }
  return run;
}

std::optional<std::string> steamCMDFailed(std::string_view tail,
                                          const std::optional<std::string>& err) {
  std::string lower = base::ToLower(tail);
  static constexpr std::string_view kFailures[] = {"error! app",
                                                   "error! failed to install app",
                                                   "failed to install app",
                                                   "disk write failure",
                                                   "no subscription",
                                                   "incompatible path",
                                                   "assertion failed"};
  bool failed = false;
  for (auto f : kFailures) failed = failed || lower.find(f) != std::string::npos;
  if (!failed) {
    failed = lower.find("success! app") == std::string::npos && err.has_value();
  }
  if (!failed) return std::nullopt;
  return steamCMDReason(tail, err);
}

std::string steamCMDReason(std::string_view tail, const std::optional<std::string>& err) {
  std::string text(tail);
  for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.erase(p, 1);
  auto lines = base::Split(text, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto t = base::TrimSpace(*it);
    if (t.empty()) continue;
    if (base::ContainsFold(t, "error!") || base::ContainsFold(t, "failed") ||
        base::ContainsFold(t, "incompatible path")) {
      return std::string(t);
    }
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto t = base::TrimSpace(*it);
    if (!t.empty()) return std::string(t);
  }
  if (err && !err->empty()) return *err;
  return "SteamCMD reported no output.";
}

Status runSteamCMD(const Installer& in, const Context& ctx, const std::string& steamcmd_dir,
                   const std::string& server_dir, std::string_view slug, const Progress& progress,
                   const SteamGame& game, games::System system) {
  const games::SteamCmdPackage& pkg = games::SteamCmdFor(system);
  if (auto st = platform::MkdirAll(server_dir, platform::kSharedDirMode); !st) return st;
  std::string cmd_form = SteamPathFor(steamcmd_dir);
  std::string server_form = SteamPathFor(server_dir);
  for (const auto& [form, given] : {std::pair{cmd_form, steamcmd_dir}, {server_form, server_dir}}) {
    if (form.empty() || !base::IsPrintableASCII(form)) return Fail(steamPathError(given));
  }
  // The platform type comes first: it decides which build of the game the later commands fetch.
  std::vector<std::string> args = {"+@sSteamCmdForcePlatformType", std::string(pkg.platform_type),
                                   "+force_install_dir", server_form,
                                   "+login", "anonymous"};
  if (!game.app_set_conf.empty()) {
    args.push_back("+app_set_config");
    args.push_back(std::to_string(game.app_id));
    args.insert(args.end(), game.app_set_conf.begin(), game.app_set_conf.end());
  }
  for (std::string a : {std::string("+app_update"), std::to_string(game.app_id),
                        std::string("validate"), std::string("+quit")}) {
    args.push_back(std::move(a));
  }
  auto run = runSteamCMDRestarting(
      ctx, {.program = join(cmd_form, pkg.program), .args = args, .dir = cmd_form}, progress);
  if (auto reason = steamCMDFailed(run.tail, run.err)) {
    return Fail("SteamCMD could not finish downloading: " + *reason);
  }
  report(progress, 0.82, "Steam files installed.");
  Prerequisites pre(in);
  if (system == games::System::kWindows && !pre.Missing(slug).empty()) {
    report(progress, 0.84, "Installing required Windows runtimes...");
    // Its own messages tell the user what is missing and where to get it.
    (void)pre.Ensure(ctx, slug, [&progress](const std::string& m) { report(progress, 0.84, m); });
  }
  return Ok();
}

Status writeSteamStartScripts(const std::string& install_dir, const std::string& server_dir,
                              int port, const SteamGame& game, games::System system) {
  (void)server_dir;
  std::string args = game.args(port, newInstallSecret());
  if (game.start_map_from_files) {
    args = local::CS16ScriptWithStartMap(args, local::CS16StartMap(install_dir));
  }
  // No "pause" at the end: the server's input stays open, so it would wait forever after the
  // game ended and hide the exit.
  std::string bat =
      fmt::format("@echo off\r\ncd /d \"%~dp0server\"\r\n\"{}\" {}\r\n", game.exe_win, args);
  // The scripts carry the server's generated passwords: owner only, from the first byte written.
  std::string bat_path = join(install_dir, "start.bat");
  if (auto st = writeBatchFile(bat_path, bat, platform::kPrivateFileMode, platform::ModeRule::kExactly); !st) return st;
  // The shell twin runs this system's build: on Windows the Windows program, on Linux the Linux one.
  std::string exe = game.Exe(system);
  std::replace(exe.begin(), exe.end(), '\\', '/');
  bool via_bash = exe.ends_with(".sh") || exe.ends_with(".command");
  std::string loader;
  if (game.start_env_loader) {
    loader = LoaderLine(games::LoaderOf(*game.start_env_loader).On(system));
  }
  std::string sh =
      fmt::format("#!/bin/bash\ncd \"$(dirname \"$0\")/server\"\n{}exec {}\"./{}\" {}\n", loader,
                  via_bash ? "bash " : "", exe, args);
  std::string sh_path = join(install_dir, "start.sh");
  return writeFileMode(sh_path, sh, platform::kPrivateExecutableMode, platform::ModeRule::kExactly);
}

Status writeSteamGameDefaults(const std::string& install_dir, const std::string& server_dir,
                              const Options& opts) {
  auto game = steamGames().find(base::ToLower(opts.game.slug));
  const auto defaults =
      game == steamGames().end() ? SteamGame::Defaults::kNone : game->second.defaults;
  if (defaults == SteamGame::Defaults::kGmodServerCfg) {
    std::string cfg_dir = (platform::PathFromUTF8(server_dir) / "garrysmod" / "cfg").string();
    if (auto st = platform::MkdirAll(cfg_dir, platform::kSharedDirMode); !st) return st;
    std::string text = fmt::format(
        "hostname \"Garry's Mod Server\"\nsv_password \"\"\nrcon_password \"{}\"\nsv_lan 0\n"
        "sv_region 255\nsv_allowdownload 1\nsv_allowupload 1\n",
        newInstallSecret());
    // It holds the RCON password: owner only.
    return writeFileIfMissing(join(cfg_dir, "server.cfg"), text, platform::kPrivateFileMode);
  }
  if (defaults == SteamGame::Defaults::kZomboidIni) {
    std::string dir = (platform::PathFromUTF8(install_dir) / "data" / "Server").string();
    if (auto st = platform::MkdirAll(dir, platform::kSharedDirMode); !st) return st;
    int port = opts.port > 0 ? opts.port : games::PortsOf("projectzomboid").game;
    std::string text = fmt::format(
        "PublicName=Kestrova Project Zomboid Server\nPublic=true\nOpen=true\nPassword=\n"
        "MaxPlayers=16\nDefaultPort={}\nRCONPort={}\nRCONPassword=\nPauseEmpty=true\n"
        "SaveWorldEveryMinutes=10\nWorkshopItems=\nMods=\n",
        port, games::PortsOf("projectzomboid").rcon);
    return writeFileIfMissing(join(dir, "kestrova.ini"), text, platform::kSharedFileMode);
  }
  return Ok();
}

kv::Result<InstallResult> installSteam(const Installer& in, const Context& ctx,
                                       const Progress& progress, const Options& opts) {
  const auto& games = steamGames();
  auto it = games.find(base::ToLower(opts.game.slug));
  if (it == games.end()) return Fail("unknown Steam installer for " + opts.game.slug);
  const SteamGame& game = it->second;
  const games::System system = games::ThisSystem();
  // Refused before any folder is made: there is nothing SteamCMD could fetch.
  if (!game.HasServer(system)) return Fail(games::NoServerOn(it->first, system));
  std::string steamcmd_dir = join(opts.path, "steamcmd");
  std::string server_dir = join(opts.path, "server");
  report(progress, 0.05, "Setting up SteamCMD...");
  if (auto st = ensureSteamCMD(in, ctx, steamcmd_dir, progress, system); !st) return Fail(st.error());
  report(progress, 0.3, "Installing " + game.name + " via SteamCMD...");
  if (auto st = runSteamCMD(in, ctx, steamcmd_dir, server_dir, it->first, progress, game, system);
      !st) {
    return Fail(st.error());
  }
  report(progress, 0.9, "Creating start scripts...");
  if (auto st = writeSteamStartScripts(opts.path, server_dir, opts.port, game, system); !st) {
    return Fail(st.error());
  }
  if (auto st = writeSteamGameDefaults(opts.path, server_dir, opts); !st) return Fail(st.error());
  (void)writeFileIfMissing(join(opts.path, "SERVER_INFO.txt"),
                           game.name + " dedicated server\nGenerated by Kestrova CLI.\n",
                           platform::kSharedFileMode);
  report(progress, 1, game.name + " server ready.");
  return InstallResult{};
}

}  // namespace kv::install::detail
