// Per-game steps of starting, stopping and reading a server whose rules come with each game's
// own support (Bedrock, FX and txAdmin, Rust, Garry's Mod, Counter-Strike 1.6, Java launch
// mitigation, port detection, processor limit, crash reports). Each one here
// does nothing yet; its comment says what fills it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/spawn.h"

namespace kv::local {

class Manager;
class Process;

// Slug "fivem" or "redm" (trimmed, any case).
bool isFXServerGame(std::string_view slug);

// The FXServer launch of txAdmin mode.
struct TxAdminLaunch {
  platform::Command command;
  std::string process_name;  // the FXServer executable's file name
  std::string hint;          // console line announcing the txAdmin address
};

// The server's txAdmin preference; filled by the txAdmin launch support.
bool txAdminEnabled(const Process& p);
// The FXServer command, or nothing when its binaries are missing; filled by the txAdmin support.
std::optional<TxAdminLaunch> txAdminCommand(const Process& p);
// Turns on Garry's Mod file logging in the start script; filled by the Garry's Mod helpers.
Status ensureGmodConsoleLog(const Process& p, const std::string& script);
// Follows garrysmod/console.log of a run from `offset` until `stop` ends.
void followGmodConsoleLog(Process& p, std::int64_t offset, const Context& stop);
// Rewrites the tunnel block of an FX server's server.cfg; true when the file changed. Filled by
// the FX tunnel block support.
bool syncFXTunnelBlock(const Process& p);
// NetherNet preparation of a Bedrock server; filled by the tunnel code.
Status prepareBedrock(Manager& m, Process& p);
// Attaches the NetherNet adapter to an existing tunnel; filled by the tunnel code.
void connectExistingBedrock(Manager& m, Process& p);
// The query port added to a Rust start script, or 0; filled by the Rust launch helpers.
int ensureRustQueryPort(const Process& p, const std::string& script);
// The start map put into a CS 1.6 start script, if any; filled by the CS 1.6 support.
std::optional<std::string> cs16EnsureStartMap(const Process& p, const std::string& script);
// The new RCON password given to a CS 1.6 server, if any; filled by the CS 1.6 support.
std::optional<std::string> cs16EnsureRconPassword(const Process& p);
// A Java executable named by the start script itself; filled by the Java launch mitigation.
std::optional<std::string> explicitJavaExecutable(const std::string& script,
                                                  const std::string& dir);
// The java found on the command's search path; filled by the Java launch mitigation.
std::optional<std::string> javaOnPath(const platform::Command& cmd);
// Applies the Java launch mitigation; returns its console message ("" for none). Filled by the
// Java launch mitigation.
Result<std::string> applyJavaBase64Mitigation(platform::Command& cmd, const std::string& java);
// Offers a Bedrock output line to the version observer; filled by the port detection support.
void observeBedrockVersion(Process& p, const std::string& line);
// FXServer's fatal licence-key message; filled by the FX fatal output support.
bool isFatalLicenseOutput(std::string_view line);
// Writes a crash report and its console notice; filled by the crash reports.
void recordCrashWithTail(Process& p, int exit_code, const std::vector<std::string>& lines);
// The server's processor limit from its local settings; filled by the per-server settings.
int serverCpuCores(const std::string& folder);
// Applies a processor limit to a run's tree in the background; filled by the processor limit.
void applyAffinityLater(Process& p, int pid, int cores);
// Sends a command over the game's own protocol (RCON for gmod and cs16); nothing when the game
// takes commands on standard input. Filled by the RCON support.
std::optional<Status> sendViaGameProtocol(Process& p, const std::string& text, bool echo);
// Records the end of a tunnel session in telemetry; filled by telemetry.
void recordTunnelSessionEnd(const std::string& key, std::string_view reason);

}  // namespace kv::local
