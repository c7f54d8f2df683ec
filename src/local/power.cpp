#include "local/power.h"

#include <fmt/format.h>

#include "api/client.h"
#include "local/manager.h"
#include "local/process.h"
#include "platform/affinity.h"
#include "platform/process.h"

namespace kv::local {

base::Json powerReportBody(const std::string& status, const std::string& reason) {
  base::Json body = {{"status", status}};
  if (!reason.empty()) body["status_reason"] = reason;
  if (status == "offline") body["process_id"] = 0;
  return body;
}

void StartPowerReporting(Manager& manager, std::shared_ptr<api::Client> client) {
  if (!client) return;
  manager.SetPowerReporter([client](const Context& report_ctx, std::int64_t server_id,
                                    const std::string& status, const std::string& reason) {
    if (server_id <= 0 || client->Token().empty()) return;
    auto [ctx, cancel] = WithTimeout(report_ctx, std::chrono::seconds(15));
    (void)client->UpdateServer(ctx, server_id, powerReportBody(status, reason));
  });
}

void StartHeartbeatLoop(const Context& ctx, std::shared_ptr<api::Client> client, Manager* manager,
                        std::chrono::milliseconds interval) {
  if (!client || manager == nullptr) return;
  manager->goBackground([client, manager, ext = ctx, interval](const Context& mctx) {
    auto [loop_ctx, cancel] = WithCancel(ext);
    auto id = mctx.OnCancel([&cancel] { cancel(); });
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

std::uint64_t affinityMaskFor(int cores, int processors) {
  int n = std::min(cores, processors);
  if (n <= 0) return 0;
  if (n >= 64) return ~std::uint64_t{0};
  return (std::uint64_t{1} << n) - 1;
}

Status ApplyCPUAffinity(int pid, int cores) {
  if (cores <= 0) return Ok();
  std::uint64_t mask = affinityMaskFor(cores, platform::LogicalProcessorCount());
  std::optional<Error> first;
  int applied = 0;
  int tried = 0;
  for (int id : platform::ProcessTree(pid)) {
    if (id <= 0) continue;
    ++tried;
    if (auto st = platform::SetProcessAffinityMask(id, mask); st) {
      ++applied;
    } else if (!first) {
      first = Error::Wrapping(fmt::format("pid {}: {}", id, st.error().What()), st.error());
    }
  }
  if (applied > 0) return Ok();
  if (first) return Fail(*first);
  return Fail(fmt::format("process {} not found", pid));
}

void applyAffinityAttempts(Process& p, const Context& ctx, int pid, int cores,
                           std::chrono::milliseconds first, std::chrono::milliseconds second) {
  if (ctx.WaitFor(first)) return;
  Status a = ApplyCPUAffinity(pid, cores);
  if (ctx.WaitFor(second)) return;
  Status b = ApplyCPUAffinity(pid, cores);
  if (a || b) {
    p.EmitSystem(fmt::format("CPU limit applied: {} core(s).", cores));
  } else if (p.IsRunning()) {
    p.EmitSystem("CPU limit could not be applied: " + b.error().What());
  }
}

}  // namespace kv::local
