/*
 * Passes what the local manager knows about its servers on to the account through the API client:
 * power changes as they are reported, and a periodic heartbeat with the ids of the current
 * sessions. Both paths skip the call while the client has no token, and both drop its result.
 */
#include "host/reports.h"

#include "api/client.h"
#include "local/manager.h"

namespace kv::host {

base::Json powerReportBody(const std::string& status, const std::string& reason) {
  base::Json body = {{"status", status}};
  if (!reason.empty()) body["status_reason"] = reason;
  if (status == "offline") body["process_id"] = 0;
  return body;
}

void StartPowerReporting(local::Manager& manager, std::shared_ptr<api::Client> client) {
  if (!client) return;
  manager.SetPowerReporter([client](const Context& report_ctx, std::int64_t server_id,
                                    const std::string& status, const std::string& reason) {
    if (server_id <= 0 || client->Token().empty()) return;
    auto [ctx, cancel] = WithTimeout(report_ctx, std::chrono::seconds(15));
    (void)client->UpdateServer(ctx, server_id, powerReportBody(status, reason));
  });
}

void StartHeartbeatLoop(const Context& ctx, std::shared_ptr<api::Client> client,
                        local::Manager* manager, std::chrono::milliseconds interval) {
  if (!client || manager == nullptr) return;
  manager->RunInBackground([client, manager, ext = ctx, interval](const Context& mctx) {
    auto [loop_ctx, cancel] = WithCancel(ext);
    // Either context can end the loop: `loop_ctx` derives from the caller's, and this hook cancels
    // it when the manager's ends. The hook refers to the local `cancel`, so it must be removed
    // before the lambda returns.
    auto id = mctx.OnCancel([&cancel] { cancel(); });
    // Waits first, so the first heartbeat goes out one interval after the start.
    while (!loop_ctx.WaitFor(interval)) {
      if (client->Token().empty()) continue;
      auto ids = manager->SessionServerIDs();
      if (ids.empty()) continue;
      auto [call_ctx, call_cancel] = WithTimeout(loop_ctx, std::chrono::seconds(30));
      (void)client->HeartbeatServers(call_ctx, ids);
    }
    mctx.RemoveOnCancel(id);
  });
}

}  // namespace kv::host
