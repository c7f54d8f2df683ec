// The settings screen's service-tunnel rows: the text after a row's label, and the wait until a
// tunnel just created is ready.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "host/server_control.h"
#include "tui/services.h"
#include "tui/styles.h"

namespace kv::tui {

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
