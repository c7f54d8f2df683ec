#include "local/games.h"

#include <fmt/format.h>

#include <array>

#include "base/strings.h"
#include "local/fx.h"
#include "local/gmod.h"
#include "local/manager.h"
#include "local/process.h"
#include "local/rcon.h"
#include "local/server_settings.h"

namespace kv::local {

namespace {

using namespace std::chrono_literals;

// --- Start steps ---

void enableGmodConsoleLog(const StartStep& step) {
  if (auto st = ensureGmodConsoleLog(step.script); !st) {
    step.process.EmitSystem("Could not enable GMod file logging: " + st.error().What());
  }
}

// The tunnel block of server.cfg follows the tunnel address; until one is known the user's
// file stays exactly as it is.
void syncFXTunnelBlock(const StartStep& step) {
  if (step.manager == nullptr) return;
  Process& p = step.process;
  std::string address = step.manager->TunnelAddress(p.ServerID());
  if (address.empty()) return;
  if (SyncFXProxyConfig(step.manager->ConfigLocks(), p.ServerID(), p.Path(), p.GameSlug(),
                        address)) {
    p.EmitFarwire("Updated server.cfg for the tunnel before start.");
  }
}

// The NetherNet single-port mode never holds a start back: a failure is only told.
void prepareBedrockTunnel(const StartStep& step) {
  if (step.manager == nullptr) return;
  if (auto st = step.manager->PrepareBedrock(step.process); !st) {
    step.process.EmitFarwire("NetherNet automatic setup is unavailable: " + st.error().What() +
                             ". Minecraft connectivity is unverified.");
    step.manager->ConnectExistingBedrock(step.process);
  }
}

// A Bedrock start that fails takes down what was started for the server's tunnel.
void stopBedrockTunnel(const StartStep& step) {
  if (step.manager == nullptr) return;
  step.manager->ReleaseTunnel(step.process.ServerID());
}

void addRustQueryPort(const StartStep& step) {
  Process& p = step.process;
  if (int qp = ensureRustQueryPortIn(p.GameSlug(), step.script); qp > 0) {
    p.EmitSystem(fmt::format(
        "Added +server.queryport {} to the start script - without it Rust puts the query port "
        "on the RCON port and the server never lists. Forward {}/UDP too.",
        qp, qp));
  }
}

void applyCS16FolderRules(const StartStep& step) {
  Process& p = step.process;
  if (std::string map = CS16EnsureStartMapInStartScript(p.Path()); !map.empty()) {
    p.EmitSystem("Start script now starts on " + map + ", the map set in Config.");
  }
  // The password itself never reaches the console.
  if (!CS16EnsureRconPassword(p.Path()).empty()) {
    p.EmitSystem(
        "Gave this server its own RCON password - it had none, or the old shared default. You "
        "can see and change it in Config.");
  }
}

// --- txAdmin ---

bool wantsTxAdmin(const Process& p) { return TxAdminEnabled(p.ServerID()); }

std::optional<DirectLaunch> txAdminLaunch(Process& p) {
  std::string folder = p.Path();
  auto launch = txAdminCommandFor(folder);
  if (!launch.ok) {
    p.emit("[txAdmin] FXServer binaries not found. Falling back to the normal start script.");
    return std::nullopt;
  }
  p.emit(txAdminHint(folder));
  return DirectLaunch{std::move(launch.command), std::move(launch.process_name)};
}

// --- Output ---

bool noteBedrockVersionLine(Process& p, const std::string& line) {
  ObserveBedrockVersion(p.Path(), line);
  return false;
}

// FXServer cannot run with a key it cannot authenticate; it would wait forever.
bool endsOnFatalLicenseOutput(Process& p, const std::string& line) {
  return isFatalLicenseOutputFor(p.GameSlug(), line);
}

constexpr GameRules kFX{.stop_command = "quit",
                        .prepare = syncFXTunnelBlock,
                        .wants_direct_launch = wantsTxAdmin,
                        .direct_launch = txAdminLaunch,
                        .observe_line = endsOnFatalLicenseOutput};

constexpr GameRules withSlug(GameRules rules, std::string_view slug) {
  rules.slug = slug;
  return rules;
}

constexpr GameRules kDefault{};

constexpr std::array kGames = {
    GameRules{.slug = "minecraft",
              .stop_command = "stop",
              .close_stdin_after_stop = true,
              .stop_grace = 120s,
              .java_minimum = 21,
              .java_launch_checks = true},
    GameRules{.slug = "minecraft_bedrock",
              .stop_command = "stop",
              .close_stdin_after_stop = true,
              .stop_grace = 120s,
              .prepare = prepareBedrockTunnel,
              .after_failed_start = stopBedrockTunnel,
              .observe_line = noteBedrockVersionLine},
    GameRules{.slug = "hytale", .java_minimum = 25},
    GameRules{.slug = "cs2", .stop_command = "quit"},
    GameRules{.slug = "cs16",
              .stop_command = "quit",
              .before_launch = applyCS16FolderRules,
              .commands = CommandRoute::kGoldSrcRcon},
    withSlug(kFX, "fivem"),
    withSlug(kFX, "redm"),
    GameRules{.slug = "gmod",
              .prepare = enableGmodConsoleLog,
              .follows_console_log = true,
              .commands = CommandRoute::kSourceRcon},
    GameRules{.slug = "rust", .prepare = addRustQueryPort, .drop_cross_stream_repeats = true},
};

}  // namespace

const GameRules& gameRules(std::string_view slug) {
  std::string key = base::ToLower(base::TrimSpace(slug));
  for (const auto& g : kGames) {
    if (g.slug == key) return g;
  }
  return kDefault;
}

}  // namespace kv::local
