// Tunnels as the account reports them, for the screens: the words of a tunnel's status, its
// public address, merging account replies, why a local connector cannot start yet, starting
// one, and bringing up this PC's service tunnels (FTP, MySQL, WebDAV, web panel) in the
// background. Only the background functions block; everything else is plain text work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/clock.h"
#include "base/context.h"
#include "host/server_control.h"
#include "local/manager.h"
#include "tui/services.h"

namespace kv::api {
class Client;
}
namespace kv::base {
class TaskGroup;
}
namespace kv::host {
class Host;
}

namespace kv::tui {

// "active", ignoring blanks and case; no tunnel is not active.
bool farwireTunnelActive(const api::TunnelInfo* t);
// The trimmed status; "" for no tunnel.
std::string tunnelStatus(const api::TunnelInfo* t);
// Still coming up: "", "pending", "creating", "starting", "provisioning" (blanks and case
// ignored).
bool farwireTunnelStatusPending(std::string_view status);
// Never coming up: "banned", "failed", "deleted", "disabled", "inactive", "suspended".
bool farwireTunnelStatusTerminal(std::string_view status);

// The public address: the connection address, else the address, else host:remote port, else
// ip:remote port, else ip:port (ports above 0); "" when none of them is known.
std::string tunnelAddress(std::string_view connection_address, std::string_view address,
                          std::string_view connection_host, std::string_view ip,
                          std::int64_t remote_port, std::int64_t port);
// tunnelAddress of the record's fields; "" for no record.
std::string tunnelInfoAddress(const api::TunnelInfo* t);

// A server-tunnel reply as a tunnel record; nothing for no reply.
std::optional<api::TunnelInfo> serverTunnelRespInfo(const api::ServerTunnelResp* r);
// Copies the fields `src` knows (texts not empty, ports above 0, a non-empty extra-port list)
// over `dst`; the local host is never taken. A missing `dst` becomes `src`. Returns `dst`.
std::optional<api::TunnelInfo>& mergeTunnelInfo(std::optional<api::TunnelInfo>& dst,
                                                const std::optional<api::TunnelInfo>& src);

// "<what> failed to activate (status: <status>)" followed by ": <status error>" or ".".
std::string tunnelActivationErr(const Locale& loc, std::string_view what, const api::TunnelInfo* t);
// Why a local connector cannot start for the record yet; "" when it can. A blank control host
// is filled from the record's ip on the way.
std::string farwireTunnelStartBlocker(const Locale& loc, api::TunnelInfo* t);
// Starts the connector under `key` and says how it went: "local connector active", or a text
// beginning "local connector pending:" with the reason.
std::string startFarwireConnector(const Locale& loc, host::ServerControl& control,
                                  const std::string& key, const api::TunnelInfo* t, int local_port,
                                  const std::string& protocol, tunnel::FarwireRefresh refresh);

// The sentence of a failed reply; the translated "Request failed." for none.
std::string farwireStatusErr(const Locale& loc, const api::FarwireStatusResp* r);
std::string createTunnelErr(const Locale& loc, const api::CreateTunnelResp* r);

// The local port a service tunnel of `type` forwards to when its record names none; 0 when the
// type has no default. The web panel's is `panel_port`.
int defaultServiceLocalPort(std::string_view type, int panel_port);

// The first tunnel of `type` (case ignored) that belongs to `device_id` or to no device.
const api::ServiceTunnelInfo* existingServiceTunnel(
    const std::vector<api::ServiceTunnelInfo>& tunnels, std::string_view type,
    std::string_view device_id);
// A service-tunnel record as a tunnel record; nothing for no record.
std::optional<api::TunnelInfo> serviceTunnelInfo(const api::ServiceTunnelInfo* rec);

// The time of a wait, given so that tests can run minutes of waiting at once.
struct WaitClock {
  std::shared_ptr<const base::Clock> clock = base::SystemClock();
  // Waits `d`; false when `ctx` ended first. null: a wait on `ctx`.
  std::function<bool(const Context& ctx, std::chrono::milliseconds d)> sleep;

  bool Sleep(const Context& ctx, std::chrono::milliseconds d) const;
};

// Reads the account's tunnel of `type` for the server every 3 s until it is active, has a status
// that will not turn active, or `limit` has passed, merging each reply into `record`. `notice`
// (may be null) is called once when the tunnel is still coming up after 60 s. After the limit a
// blank status reads "starting" and the status error says the wait timed out. Ends early, with
// the record as it stands, when `ctx` ends.
std::optional<api::TunnelInfo> waitServerTunnelReady(
    const Context& ctx, const Locale& loc, api::Client& client, std::int64_t server_id,
    const std::string& type, std::optional<api::TunnelInfo> record, std::chrono::milliseconds limit,
    const std::function<void()>& notice, const WaitClock& clock = {});

// How a service connector that is not ready yet is retried.
struct ServiceRetryTiming {
  std::chrono::milliseconds every{5000};
  std::chrono::milliseconds limit{std::chrono::minutes(15)};
};

// What the start of this PC's service tunnels works with.
struct ServiceTunnelEnv {
  std::shared_ptr<api::Client> client;
  std::shared_ptr<local::Manager> procs;  // nothing starts when it mirrors a daemon
  std::shared_ptr<host::ServerControl> control;
  std::shared_ptr<Locale> locale;
  const WebPanel* panel = nullptr;  // for the web panel's port; null: none
  // For the MySQL port this PC's service access is set to; null: the account's MySQL port.
  host::Host* host = nullptr;
  base::TaskGroup* retries = nullptr;  // runs the retries; null: none are made
  ServiceRetryTiming timing;
  // Told (translated) when a tunnel is left off because its port is not this PC's own port for
  // the service; null: nobody is told.
  std::function<void(const std::string&)> notice;
};

// Starts the local connectors of this PC's service tunnels; those not ready yet are retried in
// tasks of `env.retries`. A tunnel is started only toward this PC's own port of its service (the
// panel's port, the MySQL port of the service settings, the usual port of the others); others
// are skipped with a notice. Nothing in client mode, where the daemon serves the tunnels. Failures
// are silent. Blocks on the account (run it in the background).
void autoStartServiceTunnels(const Context& ctx, const ServiceTunnelEnv& env);
// Waits for the account's service tunnel of `type` to become ready and starts its connector;
// gives up when the tunnel is gone, will not come up, or the time limit passes.
void retryFarwireServiceConnector(const Context& ctx, api::Client& client,
                                  host::ServerControl& control, const Locale& loc,
                                  const std::string& type, const std::string& key, int local_port,
                                  ServiceRetryTiming timing = {});

}  // namespace kv::tui
