// Keeping the account in step with this PC's servers: power reports ("online"/"offline" with
// "crash" or "restart") at every start and end of a run, the heartbeat of the running servers
// every three minutes, and the processor-core limit of a server's processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kv::api {
class Client;
}

namespace kv::local {

class Manager;
class Process;

inline constexpr std::chrono::seconds kHeartbeatInterval{180};

// Sends the manager's power reports through `client` from now on.
void StartPowerReporting(Manager& manager, std::shared_ptr<api::Client> client);
// The body of one power report.
base::Json powerReportBody(const std::string& status, const std::string& reason);
// Tells the account every `interval` which servers run, until `ctx` or the manager ends. Does
// nothing without a client.
void StartHeartbeatLoop(const Context& ctx, std::shared_ptr<api::Client> client, Manager* manager,
                        std::chrono::milliseconds interval = kHeartbeatInterval);

// The mask of the lowest min(cores, processors) logical processors (all 64 bits from 64 on).
std::uint64_t affinityMaskFor(int cores, int processors);
// Pins a process and its descendants to the first `cores` processors; nothing for cores <= 0.
Status ApplyCPUAffinity(int pid, int cores);
// Two attempts after a launch (after `first`, then `second` more), then one console line.
void applyAffinityAttempts(Process& p, const Context& ctx, int pid, int cores,
                           std::chrono::milliseconds first, std::chrono::milliseconds second);

}  // namespace kv::local
