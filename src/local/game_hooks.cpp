#include "local/game_hooks.h"

#include <filesystem>

#include "base/strings.h"
#include "local/crash.h"
#include "local/fx.h"
#include "local/gmod.h"
#include "local/java_mitigation.h"
#include "local/power.h"
#include "local/process.h"
#include "local/rcon.h"
#include "local/server_settings.h"

namespace kv::local {

bool isFXServerGame(std::string_view slug) {
  std::string s = base::ToLower(base::TrimSpace(slug));
  return s == "fivem" || s == "redm";
}

bool txAdminEnabled(const Process& p) { return TxAdminEnabled(p.ServerID()); }

std::optional<TxAdminLaunch> txAdminCommand(const Process& p) {
  std::string folder = p.Path();
  auto launch = txAdminCommandFor(folder);
  if (!launch.ok) return std::nullopt;
  return TxAdminLaunch{std::move(launch.command), std::move(launch.process_name),
                       txAdminHint(folder)};
}

Status ensureGmodConsoleLog(const Process&, const std::string& script) {
  return ensureGmodConsoleLog(script);
}

void followGmodConsoleLog(Process& p, std::int64_t offset, const Context& stop) {
  tailGmodLog(gmodConsoleLogPath(p.Path()), offset, stop,
              [&p](const std::string& line) { p.emit(line); });
}

bool syncFXTunnelBlock(const Process& p) {
  // Until a tunnel address is known the user's server.cfg stays exactly as it is.
  std::string address = FXTunnelAddress(p.ServerID());
  if (address.empty()) return false;
  return SyncFXProxyConfig(p.ServerID(), p.Path(), p.GameSlug(), address);
}

// The tunnel code supplies the NetherNet preparation.
Status prepareBedrock(Manager&, Process&) { return Ok(); }
// The tunnel code supplies the attachment to an existing tunnel.
void connectExistingBedrock(Manager&, Process&) {}

int ensureRustQueryPort(const Process& p, const std::string& script) {
  return ensureRustQueryPortIn(p.GameSlug(), script);
}

std::optional<std::string> cs16EnsureStartMap(const Process& p, const std::string&) {
  std::string map = CS16EnsureStartMapInStartScript(p.Path());
  if (map.empty()) return std::nullopt;
  return map;
}

std::optional<std::string> cs16EnsureRconPassword(const Process& p) {
  std::string pw = CS16EnsureRconPassword(p.Path());
  if (pw.empty()) return std::nullopt;
  return pw;
}
std::optional<std::string> explicitJavaExecutable(const std::string& script,
                                                  const std::string& dir) {
  std::string java = explicitJavaExecutableIn(script, dir);
  if (java.empty()) return std::nullopt;
  return java;
}

std::optional<std::string> javaOnPath(const platform::Command& cmd) {
  std::string java = javaOnPathOf(cmd);
  if (java.empty()) return std::nullopt;
  return java;
}

Result<std::string> applyJavaBase64Mitigation(platform::Command& cmd, const std::string& java) {
  return applyJavaBase64MitigationTo(cmd, java);
}

void observeBedrockVersion(Process& p, const std::string& line) {
  ObserveBedrockVersion(p.Path(), line);
}

bool isFatalLicenseOutput(std::string_view line) { return isFatalLicenseOutputFor("fivem", line); }

void recordCrashWithTail(Process& p, int exit_code, const std::vector<std::string>& lines) {
  auto path = writeCrashReportWithTail(p.Path(), p.ServerID(), p.GameSlug(), exit_code, lines);
  std::string name;
  if (path) name = std::filesystem::path(*path).filename().string();
  p.emit(crashNotice(exit_code, name));
}

int serverCpuCores(const std::string& folder) { return LoadServerConfig(folder).CPUCores; }

void applyAffinityLater(Process& p, int pid, int cores) {
  p.goBackground([&p, pid, cores](const Context& ctx) {
    applyAffinityAttempts(p, ctx, pid, cores, std::chrono::milliseconds(1500),
                          std::chrono::milliseconds(3000));
  });
}

std::optional<Status> sendViaGameProtocol(Process& p, const std::string& text, bool echo) {
  std::string slug = p.GameSlug();
  if (isSourceRconGame(slug)) return sendSourceRconCommand(p, text, echo);
  if (IsGoldSrcGame(slug) && p.IsRunning()) return sendGoldSrcCommand(p, text, echo);
  return std::nullopt;
}

// Filled by telemetry.
void recordTunnelSessionEnd(const std::string&, std::string_view) {}

}  // namespace kv::local
