#include "tui/server/power.h"

#include <atomic>

#include "base/json.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "host/server_control.h"
#include "local/manager.h"
#include "local/process.h"
#include "local/server_settings.h"

namespace kv::tui {

std::pair<std::string, bool> LocalActionResultMsg::StatusLine(const Services& svc) const {
  std::string word = svc.Text(action);
  if (err) {
    return {svc.Format("{value1} failed: {value2}", {{"value1", word}, {"value2", err->What()}}),
            true};
  }
  return {svc.Format("{value1} complete.", {{"value1", word}}), false};
}

bool PowerRuns::Begin(std::int64_t server_id) {
  std::lock_guard lk(mu_);
  return ids_.insert(server_id).second;
}

void PowerRuns::End(std::int64_t server_id) {
  std::lock_guard lk(mu_);
  ids_.erase(server_id);
}

bool PowerRuns::Running(std::int64_t server_id) const {
  std::lock_guard lk(mu_);
  return ids_.contains(server_id);
}

namespace {

LocalActionResultMsg powerAction(const Services& svc, std::int64_t id, const std::string& path,
                                 const std::string& slug, int port, const std::string& action) {
  LocalActionResultMsg out{.server_id = id, .action = action};
  auto power = host::ParsePowerAction(action);
  if (!power) {
    out.err = Error("unknown action " + base::Quote(action));
    return out;
  }
  int use = port;
  if (action == "start" || action == "restart") {
    int configured = local::ConfiguredServerPort(*svc.procs->Store(), id, path, slug, port);
    if (configured > 0 && configured != port) {
      use = configured;
      out.port = configured;
      (void)svc.tasks->Spawn([client = svc.client, id, configured](const Context& ctx) {
        (void)client->UpdateServer(ctx, id, base::Json{{"port", configured}});
      });
    }
  }
  // The record must exist, with the port in use, before the one power switch acts on it.
  (void)svc.procs->GetOrCreate(id, path, slug, use);
  if (auto st = svc.control->Power(id, *power); !st) out.err = st.error();
  return out;
}

// The server's mark, held by the command: ended once the action has answered, or when the
// command is dropped unrun.
class PowerClaim {
 public:
  PowerClaim(std::shared_ptr<PowerRuns> runs, std::int64_t id) : runs_(std::move(runs)), id_(id) {}
  ~PowerClaim() { End(); }
  PowerClaim(const PowerClaim&) = delete;
  PowerClaim& operator=(const PowerClaim&) = delete;
  void End() {
    if (!ended_.exchange(true)) runs_->End(id_);
  }

 private:
  std::shared_ptr<PowerRuns> runs_;
  std::int64_t id_;
  std::atomic<bool> ended_{false};
};

}  // namespace

Cmd localPowerCmd(std::shared_ptr<const Services> svc, const api::Server& server,
                  const std::string& action) {
  const std::int64_t server_id = server.id.Int();
  if (!svc->power_runs->Begin(server_id)) return {};
  auto claim = std::make_shared<PowerClaim>(svc->power_runs, server_id);
  // A start may download a Java runtime, a restart waits for the stop, and in front of a
  // daemon every action waits for it.
  return Cmd::Wait([svc = std::move(svc), id = server_id, path = server.path,
                    slug = server.game_slug, port = static_cast<int>(server.port.Int()), action,
                    claim] {
    LocalActionResultMsg out = powerAction(*svc, id, path, slug, port, action);
    claim->End();
    return Msg(std::move(out));
  });
}

}  // namespace kv::tui
