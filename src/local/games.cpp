#include "local/games.h"

#include <fmt/format.h>

#include <vector>

#include "local/fx.h"
#include "local/gmod.h"
#include "local/manager.h"
#include "local/process.h"
#include "local/rcon.h"
#include "local/server_settings.h"

namespace kv::local {

namespace {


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
  if (SyncFXProxyConfig(step.manager->ConfigLocks(), *step.manager->Store(), p.ServerID(), p.Path(),
                        p.GameSlug(), address)) {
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

// The choice is a preference of the runtime's store; a record that stands alone reads it from
// a store of its own.
bool wantsTxAdmin(const StartStep& step) {
  const std::int64_t id = step.process.ServerID();
  if (step.manager != nullptr) return TxAdminEnabled(*step.manager->Store(), id);
  return TxAdminEnabled(session::Store(), id);
}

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

void (*stepOf(games::StartStep step))(const StartStep&) {
  switch (step) {
    case games::StartStep::kNone:
      return nullptr;
    case games::StartStep::kGmodConsoleLog:
      return enableGmodConsoleLog;
    case games::StartStep::kCfxTunnelBlock:
      return syncFXTunnelBlock;
    case games::StartStep::kBedrockTunnel:
      return prepareBedrockTunnel;
    case games::StartStep::kRustQueryPort:
      return addRustQueryPort;
    case games::StartStep::kCS16FolderRules:
      return applyCS16FolderRules;
  }
  return nullptr;
}

bool (*watchOf(games::LineWatch watch))(Process&, const std::string&) {
  switch (watch) {
    case games::LineWatch::kNone:
      return nullptr;
    case games::LineWatch::kBedrockVersion:
      return noteBedrockVersionLine;
    case games::LineWatch::kCfxLicense:
      return endsOnFatalLicenseOutput;
  }
  return nullptr;
}

GameRules rulesFrom(const games::StartRules& r) {
  GameRules out{.stop_command = r.stop_command,
                .close_stdin_after_stop = r.close_stdin_after_stop,
                .stop_grace = r.stop_grace,
                .java_minimum = r.java_minimum,
                .java_launch_checks = r.java_launch_checks,
                .prepare = stepOf(r.prepare),
                .before_launch = stepOf(r.before_launch),
                .drop_cross_stream_repeats = r.drop_cross_stream_repeats,
                .follows_console_log = r.follows_console_log,
                .observe_line = watchOf(r.watch),
                .commands = r.commands};
  if (r.release_tunnel_after_failed_start) out.after_failed_start = stopBedrockTunnel;
  if (r.txadmin_launch) {
    out.wants_direct_launch = wantsTxAdmin;
    out.direct_launch = txAdminLaunch;
  }
  return out;
}

// One set of rules per row of the game catalogue, made once; runs keep a pointer to theirs.
struct RuleTable {
  RuleTable() {
    for (const auto& g : games::All()) rows.push_back(rulesFrom(g.start));
  }
  std::vector<GameRules> rows;  // in the catalogue's order
  GameRules fallback = rulesFrom(games::StartRules{});
};

const RuleTable& ruleTable() {
  static const RuleTable table;
  return table;
}

}  // namespace

const GameRules& gameRules(std::string_view slug) {
  const RuleTable& t = ruleTable();
  const games::Game* g = games::Find(slug, games::Match::kAnyCaseTrimmed);
  if (g == nullptr) return t.fallback;
  return t.rows[static_cast<std::size_t>(g - games::All().data())];
}

}  // namespace kv::local
