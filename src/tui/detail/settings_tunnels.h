// Tunnel helpers of the terminal UI: finding this PC's service tunnel in the account's list,
// turning account records into tunnel records, the public address, the status words, why a
// local connector cannot start yet, and the start of one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "local/manager.h"
#include "tui/services.h"
#include "tui/styles.h"

namespace kv::tui {

// The first record of `type` (any case) that belongs to `device_id` (any case; an empty device
// id belongs to every device); nothing when there is none.
std::optional<api::ServiceTunnelInfo> existingServiceTunnel(
    const std::vector<api::ServiceTunnelInfo>& tunnels, std::string_view type,
    std::string_view device_id);

// A tunnel record from a service-tunnel record; its id is the tunnel id, else the Farwire id,
// else the numeric id in decimal.
std::optional<api::TunnelInfo> serviceTunnelInfo(const std::optional<api::ServiceTunnelInfo>& t);

// The public address: the connection address, else the address, else host:remote port, else
// ip:remote port, else ip:port; "" when none applies.
std::string tunnelAddress(std::string_view connection_address, std::string_view address,
                          std::string_view connection_host, std::string_view ip,
                          std::int64_t remote_port, std::int64_t port);

bool farwireTunnelActive(const std::optional<api::TunnelInfo>& t);
// The empty status, "pending", "creating", "starting" and "provisioning" (trimmed, any case).
bool farwireTunnelStatusPending(std::string_view status);
// "{what} failed to activate (status: …)" with the status error when there is one.
std::string tunnelActivationErr(const Locale& loc, std::string_view what,
                                const std::optional<api::TunnelInfo>& t);
std::string tunnelInfoAddress(const std::optional<api::TunnelInfo>& t);
// Copies the source's non-empty fields over the target.
std::optional<api::TunnelInfo> mergeTunnelInfo(std::optional<api::TunnelInfo> target,
                                               const std::optional<api::TunnelInfo>& source);
// Why a local connector cannot serve the tunnel yet; "" when it can. May fill the control host
// from the ip.
std::string farwireTunnelStartBlocker(const Locale& loc, std::optional<api::TunnelInfo>& t);
// Starts the local connector of the tunnel under `key`: "local connector active", or
// "local connector pending: " and the reason.
std::string startFarwireConnector(const Locale& loc, local::Manager& procs, const std::string& key,
                                  std::optional<api::TunnelInfo> t, int local_port,
                                  const std::string& protocol, local::FarwireRefresh refresh);

// The text after a service-tunnel row's label: "off", or "on" and the address or status.
std::string serviceTunnelStatus(const Locale& loc,
                                const std::vector<api::ServiceTunnelInfo>& tunnels,
                                std::string_view type, std::string_view device_id,
                                const Styles& styles);

// Waits until this PC's service tunnel of `type` is active, no longer pending, or `timeout`
// has passed (then its status error says so), re-reading the account's list every `poll`.
// Ends early, with the tunnel as it is, when `ctx` ends.
std::optional<api::TunnelInfo> waitServiceTunnelReady(const Context& ctx, api::Client& client,
                                                      const Locale& loc, const std::string& type,
                                                      std::optional<api::TunnelInfo> tunnel,
                                                      std::chrono::milliseconds timeout,
                                                      std::chrono::milliseconds poll);

}  // namespace kv::tui
