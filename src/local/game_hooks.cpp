#include "local/game_hooks.h"

#include "base/strings.h"

namespace kv::local {

bool isFXServerGame(std::string_view slug) {
  std::string s = base::ToLower(base::TrimSpace(slug));
  return s == "fivem" || s == "redm";
}

bool txAdminEnabled(const Process&) { return false; }
std::optional<TxAdminLaunch> txAdminCommand(const Process&) { return std::nullopt; }
Status ensureGmodConsoleLog(const Process&, const std::string&) { return Ok(); }
void followGmodConsoleLog(Process&, const Context&) {}
bool syncFXTunnelBlock(const Process&) { return false; }
Status prepareBedrock(Manager&, Process&) { return Ok(); }
void connectExistingBedrock(Manager&, Process&) {}
int ensureRustQueryPort(const Process&, const std::string&) { return 0; }
std::optional<std::string> cs16EnsureStartMap(const Process&, const std::string&) {
  return std::nullopt;
}
std::optional<std::string> cs16EnsureRconPassword(const Process&) { return std::nullopt; }
std::optional<std::string> explicitJavaExecutable(const std::string&, const std::string&) {
  return std::nullopt;
}
std::optional<std::string> javaOnPath(const platform::Command&) { return std::nullopt; }
Result<std::string> applyJavaBase64Mitigation(platform::Command&, const std::string&) {
  return std::string();
}
void observeBedrockVersion(Process&, const std::string&) {}
bool isFatalLicenseOutput(std::string_view) { return false; }
void recordCrashWithTail(Process&, int, const std::vector<std::string>&) {}
int serverCpuCores(const std::string&) { return 0; }
void applyAffinityLater(Process&, int, int) {}
std::optional<Status> sendViaGameProtocol(Process&, const std::string&, bool) {
  return std::nullopt;
}
void recordTunnelSessionEnd(const std::string&, std::string_view) {}
void syncExternal(Manager&) {}

}  // namespace kv::local
