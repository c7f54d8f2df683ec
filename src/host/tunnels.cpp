// The daemon's service tunnels: the restore loop that keeps this device's active service
// tunnels connected, the start of one service-tunnel connector, and the tunnel actions that a
// terminal UI in client mode hands over the control channel.
#include "host/tunnels.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>

#include "api/client.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "host/host.h"
#include "host/service_jobs.h"
#include "local/fx.h"
#include "local/manager.h"
#include "local/process.h"
#include "session/store.h"
#include "tunnel/nethernet/preflight.h"
#include "tunnel/nethernet/properties.h"
#include "tunnel/registry.h"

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
    if (tunnel::FarwireServiceKey(t.type) != key || !serviceTunnelForHost(device_id, t)) continue;
    if (scoped && t.device_id.empty()) continue;
    return t;
  }
  return std::nullopt;
}

// The connector's record, field for field from an account record of a service or server tunnel;
// the account's own fields (device, server) stay behind.
template <class Record>
api::TunnelInfo connectorInfoFrom(const Record& t, std::string id) {
  api::TunnelInfo out;
  out.id = std::move(id);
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

api::TunnelInfo serviceConnectorInfo(const api::ServiceTunnelInfo& t) {
  return connectorInfoFrom(t, t.id.String());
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
  auto j = base::ParseJsonBounded(text);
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

}  // namespace

std::string TunnelRespAddress(const api::ServerTunnelResp& t) {
  if (!base::EqualFold(base::TrimSpace(t.status), "active")) return "";
  if (!base::TrimSpace(t.connection_address).empty()) return t.connection_address;
  if (!base::TrimSpace(t.address).empty()) return t.address;
  auto joined = [](const std::string& host, std::int64_t port) {
    return fmt::format("{}:{}", base::TrimSpace(host), port);
  };
  std::int64_t remote = t.remote_port.Int();
  if (!base::TrimSpace(t.connection_host).empty() && remote > 0) {
    return joined(t.connection_host, remote);
  }
  if (!base::TrimSpace(t.ip).empty()) {
    if (remote > 0) return joined(t.ip, remote);
    if (t.port.Int() > 0) return joined(t.ip, t.port.Int());
  }
  return "";
}

TunnelRestorer::TunnelRestorer(Host& host, ServerTunnelTiming timing)
    : host_(host), timing_(timing), alive_(std::make_shared<Alive>()) {
  alive_->host = &host;
}

void TunnelRestorer::CancelJobs(bool for_good) {
  // No job may begin while the panel is stopped.
  {
    std::lock_guard lk(mu_);
    if (for_good) jobs_stopped_ = true;
  }
  host_.ServiceJobs().Cancel(for_good);
}

void TunnelRestorer::AllowJobs() {
  {
    std::lock_guard lk(mu_);
    jobs_stopped_ = false;
  }
  host_.ServiceJobs().Allow();
}

void TunnelRestorer::RestoreDaemonTunnels(const Context& ctx) {
  while (!ctx.Done()) {
    restoreDaemonTunnelsOnce(ctx);
    if (ctx.WaitFor(kRestoreInterval)) return;
  }
}

void TunnelRestorer::restoreDaemonTunnelsOnce(const Context& ctx) {
  const auto& client = host_.Client();
  const auto& reg = host_.TunnelRegistry();
  if (!client || client->Token().empty()) return;
  if (client->Connectivity() != api::ConnOnline) return;
  auto list = client->GetServiceTunnels(ctx);
  if (!list || !list->success) return;
  std::string device = client->DeviceID();
  for (const auto& t : list->tunnels) {
    std::string key = tunnel::FarwireServiceKey(t.type);
    if (!serviceTunnelForHost(device, t) || t.status != "active") continue;
    if (reg->HasFarwireTunnel(key)) continue;
    // A failure is tried again on the next pass.
    (void)restoreServiceTunnelScoped(ctx, key, false, nullptr);
  }
}

Result<std::map<std::string, int>> TunnelRestorer::FarwireHostPorts(const Context& ctx) {
  const auto& client = host_.Client();
  constexpr std::string_view kUnreadable = "Could not load host service settings. Please retry.";
  if (!client) return Fail(std::string(kUnreadable));
  auto settings = client->GetSettings(ctx);
  if (!settings || !settings->success || !settings->settings) {
    return Fail(std::string(kUnreadable));
  }
  std::int64_t port = settings->settings->mysql_port.Int();
  if (port <= 0) port = 3306;
  port =
      ConfiguredMysqlTunnelPort(*host_.Store(), host_.HostAccountID(ctx), client->DeviceID(), port);
  if (port >= 65536) return Fail("Invalid host MySQL port.");
  return std::map<std::string, int>{{"mysql_server", static_cast<int>(port)},
                                    {"webpanel", host_.PanelPort()}};
}

Status TunnelRestorer::restoreServiceTunnelScoped(const Context& ctx, const std::string& key,
                                                  bool scoped, const StartRunner& runner) {
  const auto& client = host_.Client();
  const auto& reg = host_.TunnelRegistry();
  if (!client) return Fail("could not load service tunnels");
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
    auto ports = FarwireHostPorts(ctx);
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
  auto start = [reg, key, local_port, refresh = serviceTunnelRefresh(key, scoped),
                info = serviceConnectorInfo(*tunnel)]() -> Status {
    return reg->StartFarwireTunnel(key, local_port, "tcp", refresh, info);
  };
  return runner ? runner(start) : start();
}

tunnel::FarwireRefresh TunnelRestorer::serviceTunnelRefresh(const std::string& key,
                                                            bool scoped) const {
  // Holds the client, not the Host: a connector may outlive it.
  return [client = host_.Client(), key, scoped](const Context& ctx) {
    tunnel::FarwireRefreshResult out;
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
  const auto& reg = host_.TunnelRegistry();
  if (!client) return Fail("daemon control is unavailable");
  if (action == "tunnel-extra-start" || action == "tunnel-extra-stop") {
    auto arg = decodeExtraPortArgument(argument);
    if (!arg || !arg->key.starts_with(kServerKeyPrefix)) return Fail("invalid extra port");
    auto id = serverOfKey(arg->key);
    if (!id) return Fail("invalid server");
    (void)host_.RefreshCatalogueContext(ctx);
    auto server = host_.ServerByID(*id);
    if (!server || host_.IsOnAnotherDevice(*server)) return Fail("server is not on this host");
    if (action == "tunnel-extra-stop") {
      reg->StopExtraPortRelay(arg->key, arg->port);
      return Ok();
    }
    auto tunnel = client->GetServerTunnel(ctx, *id, "server");
    if (!tunnel || !tunnel->success) return Fail("could not load server tunnel");
    return reg->StartExtraPortRelay(
        arg->key, tunnel->tunnel_id,
        tunnel->control_host.empty() ? tunnel->ip : tunnel->control_host, tunnel->control_token,
        arg->port);
  }
  if (action == "tunnel-stop-all") {
    reg->StopFarwireTunnels();
    return Ok();
  }
  bool service_key = argument.starts_with(kServiceKeyPrefix);
  if (!service_key && !argument.starts_with(kServerKeyPrefix)) return Fail("invalid tunnel key");
  if (action == "tunnel-stop") {
    reg->StopFarwireTunnel(argument);
    return Ok();
  }
  if (action == "tunnel-status") {
    if (reg->HasFarwireTunnel(argument)) return Ok();
    return Fail("connector is not running");
  }
  if (action == "tunnel-start") {
    if (reg->HasFarwireTunnel(argument)) return Ok();
    if (service_key) return restoreServiceTunnelScoped(ctx, argument, false, nullptr);
    auto id = serverOfKey(argument);
    if (!id) return Fail("invalid server");
    (void)host_.RefreshCatalogueContext(ctx);
    auto server = host_.ServerByID(*id);
    if (!server || host_.IsOnAnotherDevice(*server)) {
      return Fail("server is not available on this host");
    }
    // The bring-up outlives the request; its outcome goes to the server's console.
    StartServerTunnelBringUp(*id, *server, {});
    return Ok();
  }
  return Fail("unknown tunnel action");
}

// --- Server tunnels ---

namespace {

enum class TunnelPhase { kActive, kOnTheWay, kEnded, kUnknown };

TunnelPhase phaseOf(std::string_view status) {
  std::string s = base::ToLower(base::TrimSpace(status));
  if (s == "active") return TunnelPhase::kActive;
  if (s.empty() || s == "pending" || s == "creating" || s == "starting" || s == "provisioning") {
    return TunnelPhase::kOnTheWay;
  }
  if (s == "failed" || s == "deleted" || s == "stopped" || s == "inactive" || s == "suspended") {
    return TunnelPhase::kEnded;
  }
  return TunnelPhase::kUnknown;
}

api::TunnelInfo serverConnectorInfo(const api::ServerTunnelResp& t) {
  return connectorInfoFrom(t, t.tunnel_id.empty() ? t.farwire_id : t.tunnel_id);
}

bool runtimeID(std::int64_t id) { return id > 0; }

}  // namespace

TunnelRestorer::~TunnelRestorer() {
  std::lock_guard lk(alive_->mu);
  alive_->host = nullptr;
}

void TunnelRestorer::StartServerTunnelBringUp(std::int64_t id, api::Server record,
                                              std::function<bool()> still_wanted,
                                              std::function<void()> done) {
  host_.spawn([this, id, record = std::move(record), still_wanted = std::move(still_wanted),
               done = std::move(done)](const Context& ctx) {
    BringUpServerTunnel(ctx, id, record, still_wanted);
    if (done) done();
  });
}

void TunnelRestorer::BringUpServerTunnel(const Context& ctx, std::int64_t id,
                                         const api::Server& record,
                                         const std::function<bool()>& still_wanted) {
  const auto& client = host_.Client();
  const auto& mgr = host_.Manager();
  const auto& reg = host_.TunnelRegistry();
  if (!client || !mgr || !runtimeID(id)) return;
  const std::uint64_t gen = client->Generation();
  auto wanted = [&] {
    return !ctx.Done() && client->Generation() == gen && (!still_wanted || still_wanted());
  };
  if (!wanted()) return;
  // A fault in here ends this bring-up only, never the program.
  try {
    int port = static_cast<int>(std::clamp<std::int64_t>(record.port.Int(), 0, 65535));
    auto p = mgr->GetOrCreate(id, record.path, record.game_slug, port);
    auto tunnel = WaitServerTunnelActive(ctx, id, *p, wanted);
    if (!tunnel || !wanted()) return;
    std::string address(base::TrimSpace(TunnelRespAddress(*tunnel)));
    if (games::IsBedrock(record.game_slug)) {
      reg->Bedrock().NotifyBedrockTunnelChange(*p, address);
    }
    if (!address.empty()) p->EmitFarwire("Public address: " + address);
    std::string protocol(base::TrimSpace(record.game_protocol));
    if (protocol.empty()) protocol = base::TrimSpace(tunnel->protocol);
    std::string key = tunnel::serverTunnelKey(id);
    if (auto st = reg->StartFarwireTunnel(key, port, protocol, FarwireServerRefresh(id),
                                          serverConnectorInfo(*tunnel));
        !st) {
      p->EmitFarwire("The local connector did not start: " + st.error().What());
      return;
    }
    if (!wanted()) {
      reg->StopFarwireTunnel(key);
      return;
    }
    p->EmitFarwire("Local connector running.");
    host_.Reachability().RememberGameTunnelAddress(id, address);
    // Rust announces its query port to the Steam master server.
    if (const int query =
            games::AnnouncedQueryPort(record.game_slug, port);
        query > 0) {
      p->EmitFarwire(fmt::format(
          "Heads up: Rust announces its query port ({}/UDP) to the Steam master server, and the "
          "tunnel publishes a different public port for it, so this server will not show up in "
          "the in-game browser while the tunnel is on. Joining by the address above works.",
          query));
    }
    if (!address.empty()) {
      ApplyFXProxyConfig(id, address, record);
    } else {
      p->EmitFarwire(
          "The tunnel is up but its public address is not available yet, so server.cfg was left "
          "alone.");
    }
  } catch (const std::exception&) {
  }
}

std::optional<api::ServerTunnelResp> TunnelRestorer::WaitServerTunnelActive(
    const Context& ctx, std::int64_t id, local::Process& p,
    const std::function<bool()>& still_wanted) {
  const auto& client = host_.Client();
  if (!client) return std::nullopt;
  const std::uint64_t gen = client->Generation();
  auto wanted = [&] {
    return !ctx.Done() && client->Generation() == gen && (!still_wanted || still_wanted());
  };
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timing_.timeout;
  bool waiting_shown = false;
  std::optional<api::ServerTunnelResp> on_the_way;
  while (true) {
    if (!wanted()) return std::nullopt;
    auto reply = client->GetServerTunnel(ctx, id, "server");
    if (!wanted()) return std::nullopt;
    if (reply && reply->success) {
      switch (phaseOf(reply->status)) {
        case TunnelPhase::kActive:
          return std::move(*reply);
        case TunnelPhase::kOnTheWay:
          on_the_way = std::move(*reply);
          break;
        default:
          p.EmitFarwire("Tunnel failed to activate (status: " + reply->status + ").");
          return std::nullopt;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (!waiting_shown && now - start >= timing_.waiting_notice) {
      p.EmitFarwire("[waiting] The tunnel is still being set up, please wait.");
      waiting_shown = true;
    }
    if (now > deadline) {
      std::string status = on_the_way && !base::TrimSpace(on_the_way->status).empty()
                               ? on_the_way->status
                               : std::string("unknown");
      p.EmitFarwire("Timed out waiting for the tunnel to become active (status: " + status + ").");
      return std::nullopt;
    }
    if (ctx.WaitFor(timing_.poll)) return std::nullopt;
  }
}

bool TunnelRestorer::ApplyFXProxyConfig(std::int64_t id, const std::string& address,
                                        const api::Server& record,
                                        const std::string& endpoint_note) {
  if (!local::IsFXServerGame(record.game_slug) || base::TrimSpace(record.path).empty()) {
    return false;
  }
  if (!runtimeID(id)) return false;
  const std::int64_t sid = id;
  const auto& mgr = host_.Manager();
  host_.TunnelRegistry()->SetFXTunnelAddress(sid, address);
  // Without a runtime no start of this process rewrites the file at the same time.
  local::FileLocks unshared;
  local::FileLocks& locks = mgr ? mgr->ConfigLocks() : unshared;
  if (!local::SyncFXProxyConfig(locks, *host_.Store(), sid, record.path, record.game_slug,
                                address)) {
    return false;
  }
  auto p = mgr ? mgr->Get(sid) : nullptr;
  if (!p) return true;
  if (address.empty()) {
    p->EmitFarwire("Removed the tunnel settings from server.cfg (tunnel is off).");
  } else {
    p->EmitFarwire("Configured the FXServer tunnel endpoint " + address + " in server.cfg.");
    if (!endpoint_note.empty()) p->EmitFarwire(endpoint_note);
  }
  if (p->IsRunning()) {
    p->EmitFarwire("Restarting the server once so it picks up the new tunnel settings\u2026");
    host_.spawn([p](const Context&) { (void)p->Restart(); });
  }
  return true;
}

tunnel::FarwireRefresh TunnelRestorer::FarwireServerRefresh(std::int64_t id) const {
  // A connector may outlive the Host: the remembered address is only touched while it lives.
  return [client = host_.Client(), id, alive = alive_](const Context& ctx) {
    tunnel::FarwireRefreshResult out;
    if (!client) return out;
    auto t = client->GetServerTunnel(ctx, id, "server");
    if (!t || !t->success) return out;
    auto remember = [&](const std::string& address) {
      std::lock_guard lk(alive->mu);
      if (alive->host) alive->host->Reachability().RememberGameTunnelAddress(id, address);
    };
    auto phase = phaseOf(t->status);
    if (phase == TunnelPhase::kEnded) {
      remember("");
      out.stop = true;
      out.stop_reason = t->status;
      return out;
    }
    if (phase == TunnelPhase::kActive) remember(TunnelRespAddress(*t));
    out.host = base::TrimSpace(t->control_host);
    if (out.host.empty()) out.host = base::TrimSpace(t->ip);
    out.token = base::TrimSpace(t->control_token);
    out.ok = !out.host.empty();
    return out;
  };
}

}  // namespace kv::host
