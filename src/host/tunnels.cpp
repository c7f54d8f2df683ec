// The daemon's service tunnels: the restore loop that keeps this device's active service
// tunnels connected, the start of one service-tunnel connector, and the tunnel actions that a
// terminal UI in client mode hands over the control channel.
#include "host/tunnels.h"

#include <algorithm>
#include <optional>

#include "api/client.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "host/host.h"
#include "local/manager.h"
#include "session/store.h"

namespace kv::host {

namespace {

constexpr auto kRestoreInterval = std::chrono::seconds(20);
constexpr std::string_view kServerKeyPrefix = "server:";
constexpr std::string_view kServiceKeyPrefix = "service:";

// A service tunnel with an empty device id belongs to every device of the account.
bool serviceTunnelForHost(const std::string& device_id, const api::ServiceTunnelInfo& t) {
  return t.device_id.empty() || base::EqualFold(t.device_id, device_id);
}

// The first tunnel of the list under `key` that belongs to this host; a scoped lookup also
// passes over the tunnels that name no device.
std::optional<api::ServiceTunnelInfo> findServiceTunnel(
    const std::vector<api::ServiceTunnelInfo>& tunnels, const std::string& key,
    const std::string& device_id, bool scoped) {
  for (const auto& t : tunnels) {
    if (local::FarwireServiceKey(t.type) != key || !serviceTunnelForHost(device_id, t)) continue;
    if (scoped && t.device_id.empty()) continue;
    return t;
  }
  return std::nullopt;
}

// The connector record of a service tunnel; the device id stays behind.
api::TunnelInfo serviceConnectorInfo(const api::ServiceTunnelInfo& t) {
  api::TunnelInfo out;
  out.id = t.id.String();
  out.tunnel_id = t.tunnel_id;
  out.farwire_id = t.farwire_id;
  out.type = t.type;
  out.ip = t.ip;
  out.region = t.region;
  out.connection_address = t.connection_address;
  out.address = t.address;
  out.connection_host = t.connection_host;
  out.control_host = t.control_host;
  out.control_token = t.control_token;
  out.remote_port = t.remote_port;
  out.local_port = t.local_port;
  out.local_host = t.local_host;
  out.port = t.port;
  out.protocol = t.protocol;
  out.status = t.status;
  out.extra_ports = t.extra_ports;
  return out;
}

// "server:<n>" with n a decimal number of at least 1.
std::optional<std::int64_t> serverOfKey(std::string_view key) {
  if (!key.starts_with(kServerKeyPrefix)) return std::nullopt;
  auto id = base::ParseInt(key.substr(kServerKeyPrefix.size()));
  if (!id || *id < 1) return std::nullopt;
  return *id;
}

// The argument of "tunnel-extra-start" and "tunnel-extra-stop": {"Key": ..., "Port": {...}},
// keys matched without regard to case.
struct ExtraPortArgument {
  std::string key;
  api::FarwireExtraPort port;
};

std::optional<ExtraPortArgument> decodeExtraPortArgument(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  ExtraPortArgument out;
  if (j->is_null()) return out;
  for (const auto& [name, v] : j->items()) {
    if (base::EqualFold(name, "Key")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::nullopt;
      out.key = v.get<std::string>();
    } else if (base::EqualFold(name, "Port")) {
      if (!api::FromJson(v, out.port)) return std::nullopt;
    }
  }
  return out;
}

// The per-user, per-device preference holding the MySQL service's local port.
std::string mysqlTunnelPortPreference(std::int64_t user_id, const std::string& device_id) {
  return "fw_mysql_local_port_" +
         base::HexLower(base::Sha256(std::to_string(user_id) + "/" + device_id));
}

}  // namespace

TunnelRestorer::TunnelRestorer(Host& host) : host_(host) {}

void TunnelRestorer::CancelJobs(bool for_good) {
  // The service-tunnel jobs cancel themselves here once they exist; no job may begin while
  // the panel is stopped.
  std::lock_guard lk(mu_);
  if (for_good) jobs_stopped_ = true;
}

void TunnelRestorer::AllowJobs() {
  std::lock_guard lk(mu_);
  jobs_stopped_ = false;
}

void TunnelRestorer::RestoreDaemonTunnels(const Context& ctx) {
  while (!ctx.Done()) {
    restoreDaemonTunnelsOnce(ctx);
    if (ctx.WaitFor(kRestoreInterval)) return;
  }
}

void TunnelRestorer::restoreDaemonTunnelsOnce(const Context& ctx) {
  const auto& client = host_.Client();
  const auto& mgr = host_.Manager();
  if (!client || !mgr || client->Token().empty()) return;
  if (client->Connectivity() != api::ConnOnline) return;
  auto list = client->GetServiceTunnels(ctx);
  if (!list || !list->success) return;
  std::string device = client->DeviceID();
  for (const auto& t : list->tunnels) {
    std::string key = local::FarwireServiceKey(t.type);
    if (!serviceTunnelForHost(device, t) || t.status != "active") continue;
    if (mgr->HasFarwireTunnel(key)) continue;
    // A failure is tried again on the next pass.
    (void)restoreServiceTunnelScoped(ctx, key, false, nullptr);
  }
}

Result<std::map<std::string, int>> TunnelRestorer::farwireHostPorts(const Context& ctx) {
  const auto& client = host_.Client();
  constexpr std::string_view kUnreadable = "Could not load host service settings. Please retry.";
  if (!client) return Fail(std::string(kUnreadable));
  auto settings = client->GetSettings(ctx);
  if (!settings || !settings->success || !settings->settings) {
    return Fail(std::string(kUnreadable));
  }
  std::int64_t port = settings->settings->mysql_port.Int();
  if (port <= 0) port = 3306;
  std::int64_t user = host_.HostAccountID(ctx);
  if (user > 0) {
    std::string stored =
        session::GetPref(mysqlTunnelPortPreference(user, client->DeviceID()), "").value_or("");
    if (auto v = base::ParseInt(stored); v && *v >= 1 && *v <= 65535) port = *v;
  }
  if (port >= 65536) return Fail("Invalid host MySQL port.");
  return std::map<std::string, int>{{"mysql_server", static_cast<int>(port)},
                                    {"webpanel", host_.PanelPort()}};
}

Status TunnelRestorer::restoreServiceTunnelScoped(const Context& ctx, const std::string& key,
                                                  bool scoped, const StartRunner& runner) {
  const auto& client = host_.Client();
  const auto& mgr = host_.Manager();
  if (!client || !mgr) return Fail("could not load service tunnels");
  std::uint64_t gen = client->Generation();
  auto list = client->GetServiceTunnels(ctx);
  if (!list) return Fail(list.error());
  if (!list->success) return Fail("could not load service tunnels");
  auto tunnel = findServiceTunnel(list->tunnels, key, client->DeviceID(), scoped);
  if (!tunnel) return Fail("service tunnel is not registered to this host");
  if (!base::EqualFold(tunnel->status, "active")) return Fail("service tunnel is not active yet");

  std::int64_t port = tunnel->local_port.Int();
  const std::string& type = tunnel->type;
  if (type == "mysql" || type == "mysql_server") {
    auto ports = farwireHostPorts(ctx);
    if (!ports) return Fail(ports.error());
    int host = (*ports)["mysql_server"];
    if (port > 0 && port != host) {
      return Fail(
          "service tunnel uses a different local port; recreate service access before "
          "reconnecting");
    }
    port = host;
  } else if (type == "webpanel") {
    port = host_.PanelPort();
  }
  if (port < 1) {
    if (type == "ftp" || type == "ftp_server") {
      port = 21;
    } else if (type == "mysql" || type == "mysql_server") {
      port = 3306;
    } else if (type == "webdav") {
      port = 8080;
    }
  }
  if (client->Generation() != gen) return Fail("host account changed");

  // Out-of-range ports reach the registry as 0, which it refuses.
  int local_port = port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
  auto start = [mgr, key, local_port, refresh = serviceTunnelRefresh(key, scoped),
                info = serviceConnectorInfo(*tunnel)]() -> Status {
    return mgr->StartFarwireTunnel(key, local_port, "tcp", refresh, info);
  };
  return runner ? runner(start) : start();
}

local::FarwireRefresh TunnelRestorer::serviceTunnelRefresh(const std::string& key,
                                                           bool scoped) const {
  // Holds the client, not the Host: a connector may outlive it.
  return [client = host_.Client(), key, scoped](const Context& ctx) {
    local::FarwireRefreshResult out;
    if (!client) return out;
    auto list = client->GetServiceTunnels(ctx);
    // An unreadable list keeps the connector's present values until the next try.
    if (!list || !list->success) return out;
    auto tunnel = findServiceTunnel(list->tunnels, key, client->DeviceID(), scoped);
    if (!tunnel) {
      out.stop = true;
      out.stop_reason = "deleted";
      return out;
    }
    if (tunnel->status != "active") {
      out.stop = true;
      out.stop_reason = tunnel->status;
      return out;
    }
    out.host = tunnel->control_host.empty() ? tunnel->ip : tunnel->control_host;
    out.token = tunnel->control_token;
    out.ok = !out.host.empty();
    return out;
  };
}

Status TunnelRestorer::Action(const Context& ctx, const std::string& action,
                              const std::string& argument) {
  const auto& client = host_.Client();
  const auto& mgr = host_.Manager();
  if (!mgr || !client) return Fail("daemon control is unavailable");
  if (action == "tunnel-extra-start" || action == "tunnel-extra-stop") {
    auto arg = decodeExtraPortArgument(argument);
    if (!arg || !arg->key.starts_with(kServerKeyPrefix)) return Fail("invalid extra port");
    auto id = serverOfKey(arg->key);
    if (!id) return Fail("invalid server");
    (void)host_.RefreshCatalogContext(Context::Background());
    auto server = host_.ServerByID(*id);
    if (!server || host_.IsOnAnotherDevice(*server)) return Fail("server is not on this host");
    if (action == "tunnel-extra-stop") {
      mgr->StopExtraPortRelay(arg->key, arg->port);
      return Ok();
    }
    auto tunnel = client->GetServerTunnel(ctx, *id, "server");
    if (!tunnel || !tunnel->success) return Fail("could not load server tunnel");
    return mgr->StartExtraPortRelay(
        arg->key, tunnel->tunnel_id,
        tunnel->control_host.empty() ? tunnel->ip : tunnel->control_host, tunnel->control_token,
        arg->port);
  }
  if (action == "tunnel-stop-all") {
    mgr->StopFarwireTunnels();
    return Ok();
  }
  bool service_key = argument.starts_with(kServiceKeyPrefix);
  if (!service_key && !argument.starts_with(kServerKeyPrefix)) return Fail("invalid tunnel key");
  if (action == "tunnel-stop") {
    mgr->StopFarwireTunnel(argument);
    return Ok();
  }
  if (action == "tunnel-status") {
    if (mgr->HasFarwireTunnel(argument)) return Ok();
    return Fail("connector is not running");
  }
  if (action == "tunnel-start") {
    if (mgr->HasFarwireTunnel(argument)) return Ok();
    if (service_key) return restoreServiceTunnelScoped(ctx, argument, false, nullptr);
    auto id = serverOfKey(argument);
    if (!id) return Fail("invalid server");
    (void)host_.RefreshCatalogContext(Context::Background());
    auto server = host_.ServerByID(*id);
    if (!server || host_.IsOnAnotherDevice(*server)) {
      return Fail("server is not available on this host");
    }
    // The server-tunnel bring-up is not part of this version; saying so beats a success that
    // starts nothing.
    return Fail("server tunnels are not available in this version yet");
  }
  return Fail("unknown tunnel action");
}

}  // namespace kv::host
