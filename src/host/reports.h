// Keeping the account in step with this PC's servers: power reports ("online"/"offline" with
// "crash" or "restart") at every start and end of a run, and the heartbeat of the running
// servers every three minutes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/json.h"

namespace kv::api {
class Client;
}
namespace kv::local {
class Manager;
}

namespace kv::host {

inline constexpr std::chrono::seconds kHeartbeatInterval{180};

// Sends the manager's power reports through `client` from now on.
void StartPowerReporting(local::Manager& manager, std::shared_ptr<api::Client> client);
// The body of one power report.
base::Json powerReportBody(const std::string& status, const std::string& reason);
// Tells the account every `interval` which servers run, until `ctx` or the manager ends. Does
// nothing without a client.
void StartHeartbeatLoop(const Context& ctx, std::shared_ptr<api::Client> client,
                        local::Manager* manager,
                        std::chrono::milliseconds interval = kHeartbeatInterval);

}  // namespace kv::host
