#include "tui/tunnel_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "api/client.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "host/host.h"
#include "tui/localization_ui.h"

namespace kv::tui {

namespace {

constexpr std::array<std::string_view, 5> kPendingWords = {"", "pending", "creating", "starting",
                                                           "provisioning"};
constexpr std::array<std::string_view, 6> kTerminalWords = {"banned",   "failed",   "deleted",
                                                            "disabled", "inactive", "suspended"};

constexpr std::string_view kPending = "local connector pending: ";

template <size_t N>
bool oneOf(std::string_view status, const std::array<std::string_view, N>& words) {
  std::string s = base::ToLower(base::TrimSpace(status));
  return std::find(words.begin(), words.end(), s) != words.end();
}

template <class Resp>
std::string replyErr(const Locale& loc, const Resp* r) {
  if (r == nullptr) return uiText(loc, "Request failed.");
  if (!r->error.empty()) return r->error;
  if (!r->message.empty()) return r->message;
  return "Request failed.";
}

void setIfAny(std::string& dst, const std::string& src) {
  if (!src.empty()) dst = src;
}
void setIfAny(api::FlexInt& dst, const api::FlexInt& src) {
  if (src.Int() > 0) dst = src;
}

}  // namespace

bool farwireTunnelActive(const api::TunnelInfo* t) {
  return t != nullptr && base::EqualFold(base::TrimSpace(t->status), "active");
}

std::string tunnelStatus(const api::TunnelInfo* t) {
  return t == nullptr ? "" : std::string(base::TrimSpace(t->status));
}

bool farwireTunnelStatusPending(std::string_view status) { return oneOf(status, kPendingWords); }

bool farwireTunnelStatusTerminal(std::string_view status) { return oneOf(status, kTerminalWords); }

std::string tunnelAddress(std::string_view connection_address, std::string_view address,
                          std::string_view connection_host, std::string_view ip,
                          std::int64_t remote_port, std::int64_t port) {
  if (!connection_address.empty()) return std::string(connection_address);
  if (!address.empty()) return std::string(address);
  if (!connection_host.empty() && remote_port > 0) {
    return fmt::format("{}:{}", connection_host, remote_port);
  }
  if (ip.empty()) return "";
  if (remote_port > 0) return fmt::format("{}:{}", ip, remote_port);
  if (port > 0) return fmt::format("{}:{}", ip, port);
  return "";
}

std::string tunnelInfoAddress(const api::TunnelInfo* t) {
  if (t == nullptr) return "";
  return tunnelAddress(t->connection_address, t->address, t->connection_host, t->ip,
                       t->remote_port.Int(), t->port.Int());
}

std::optional<api::TunnelInfo> serverTunnelRespInfo(const api::ServerTunnelResp* r) {
  if (r == nullptr) return std::nullopt;
  api::TunnelInfo t;
  t.id = !r->tunnel_id.empty() ? r->tunnel_id : r->farwire_id;
  t.tunnel_id = r->tunnel_id;
  t.farwire_id = r->farwire_id;
  t.type = r->type;
  t.ip = r->ip;
  t.region = r->region;
  t.connection_address = r->connection_address;
  t.address = r->address;
  t.connection_host = r->connection_host;
  t.control_host = r->control_host;
  t.control_token = r->control_token;
  t.remote_port = r->remote_port;
  t.local_port = r->local_port;
  t.local_host = r->local_host;
  t.port = r->port;
  t.protocol = r->protocol;
  t.status = r->status;
  t.extra_ports = r->extra_ports;
  t.status_error = !r->error.empty() ? r->error : r->message;
  return t;
}

std::optional<api::TunnelInfo>& mergeTunnelInfo(std::optional<api::TunnelInfo>& dst,
                                                const std::optional<api::TunnelInfo>& src) {
  if (!src) return dst;
  if (!dst) {
    dst = src;
    return dst;
  }
  api::TunnelInfo& d = *dst;
  const api::TunnelInfo& s = *src;
  for (auto field :
       {&api::TunnelInfo::id, &api::TunnelInfo::tunnel_id, &api::TunnelInfo::farwire_id,
        &api::TunnelInfo::type, &api::TunnelInfo::ip, &api::TunnelInfo::region,
        &api::TunnelInfo::connection_address, &api::TunnelInfo::address,
        &api::TunnelInfo::connection_host, &api::TunnelInfo::control_host,
        &api::TunnelInfo::control_token, &api::TunnelInfo::protocol, &api::TunnelInfo::status,
        &api::TunnelInfo::status_error}) {
    setIfAny(d.*field, s.*field);
  }
  setIfAny(d.remote_port, s.remote_port);
  setIfAny(d.local_port, s.local_port);
  setIfAny(d.port, s.port);
  if (!s.extra_ports.empty()) d.extra_ports = s.extra_ports;
  return dst;
}

std::string tunnelActivationErr(const Locale& loc, std::string_view what,
                                const api::TunnelInfo* t) {
  std::string status = tunnelStatus(t);
  if (status.empty()) status = uiText(loc, "unknown");
  std::string detail = ".";
  if (t != nullptr && !base::TrimSpace(t->status_error).empty()) {
    detail = ": " + std::string(base::TrimSpace(t->status_error));
  }
  return uiFormat(loc, "{value1} failed to activate (status: {value2}){value3}",
                  {{"value1", uiText(loc, what)}, {"value2", status}, {"value3", detail}});
}

std::string farwireTunnelStartBlocker(const Locale& loc, api::TunnelInfo* t) {
  if (t == nullptr) return uiText(loc, "Tunnel exists, but the API did not return tunnel details.");
  if (t->tunnel_id.empty() && t->farwire_id.empty() && t->id.empty()) {
    return uiText(loc, "Tunnel exists, but the API did not return a tunnel id.");
  }
  if (!farwireTunnelActive(t)) return tunnelActivationErr(loc, uiKey("Tunnel"), t);
  if (tunnelInfoAddress(t).empty()) {
    return uiText(loc, "Tunnel exists, but the public address is not ready yet.");
  }
  if (base::TrimSpace(t->control_host).empty()) {
    t->control_host = std::string(base::TrimSpace(t->ip));
    if (t->control_host.empty()) {
      return uiText(loc, "Tunnel exists, but the control host is not ready yet.");
    }
  }
  return "";
}

std::string startFarwireConnector(const Locale& loc, host::ServerControl& control,
                                  const std::string& key, const api::TunnelInfo* t, int local_port,
                                  const std::string& protocol, tunnel::FarwireRefresh refresh) {
  if (t == nullptr) return std::string(kPending) + "missing tunnel details";
  api::TunnelInfo record = *t;
  if (auto blocker = farwireTunnelStartBlocker(loc, &record); !blocker.empty()) {
    return std::string(kPending) + blocker;
  }
  if (auto st = control.StartFarwireTunnel(key, local_port, protocol, std::move(refresh), record);
      !st) {
    return std::string(kPending) + st.error().What();
  }
  return "local connector active";
}

std::string farwireStatusErr(const Locale& loc, const api::FarwireStatusResp* r) {
  return replyErr(loc, r);
}

std::string createTunnelErr(const Locale& loc, const api::CreateTunnelResp* r) {
  return replyErr(loc, r);
}

bool WaitClock::Sleep(const Context& ctx, std::chrono::milliseconds d) const {
  if (sleep) return sleep(ctx, d);
  return !ctx.WaitFor(d);
}

std::optional<api::TunnelInfo> waitServerTunnelReady(
    const Context& ctx, const Locale& loc, api::Client& client, std::int64_t server_id,
    const std::string& type, std::optional<api::TunnelInfo> record, std::chrono::milliseconds limit,
    const std::function<void()>& notice, const WaitClock& clock) {
  constexpr auto kPollEvery = std::chrono::seconds(3);
  constexpr auto kNoticeAfter = std::chrono::seconds(60);
  const auto start = clock.clock->Now();
  const auto deadline = start + limit;
  bool noticed = false;
  while (clock.clock->Now() < deadline) {
    const api::TunnelInfo* t = record ? &*record : nullptr;
    if (farwireTunnelActive(t)) return record;
    if (!farwireTunnelStatusPending(tunnelStatus(t))) return record;
    if (!clock.Sleep(ctx, kPollEvery)) return record;
    auto reply = client.GetServerTunnel(ctx, server_id, type);
    if (!reply) {
      if (record) record->status_error = reply.error().What();
      continue;
    }
    if (!reply->OK()) {
      if (record) record->status_error = reply->ErrText();
      continue;
    }
    mergeTunnelInfo(record, serverTunnelRespInfo(&*reply));
    if (!noticed && clock.clock->Now() - start >= kNoticeAfter && !farwireTunnelActive(&*record) &&
        farwireTunnelStatusPending(tunnelStatus(&*record))) {
      noticed = true;
      if (notice) notice();
    }
  }
  if (record) {
    if (tunnelStatus(&*record).empty()) record->status = "starting";
    record->status_error =
        uiFormat(loc, "Timed out waiting for {type} to become active.", {{"type", type}});
  }
  return record;
}

int defaultServiceLocalPort(std::string_view type, int panel_port) {
  std::string t = base::ToLower(base::TrimSpace(type));
  if (t == "ftp" || t == "ftp_server") return 21;
  if (t == "mysql" || t == "mysql_server") return 3306;
  if (t == "webdav") return 8080;
  if (t == "webpanel") return panel_port;
  return 0;
}

const api::ServiceTunnelInfo* existingServiceTunnel(
    const std::vector<api::ServiceTunnelInfo>& tunnels, std::string_view type,
    std::string_view device_id) {
  for (const auto& t : tunnels) {
    if (base::EqualFold(t.type, type) &&
        (t.device_id.empty() || base::EqualFold(t.device_id, device_id))) {
      return &t;
    }
  }
  return nullptr;
}

std::optional<api::TunnelInfo> serviceTunnelInfo(const api::ServiceTunnelInfo* rec) {
  if (rec == nullptr) return std::nullopt;
  api::TunnelInfo t;
  t.id = !rec->tunnel_id.empty()    ? rec->tunnel_id
         : !rec->farwire_id.empty() ? rec->farwire_id
                                    : rec->id.String();
  t.tunnel_id = rec->tunnel_id;
  t.farwire_id = rec->farwire_id;
  t.type = rec->type;
  t.ip = rec->ip;
  t.region = rec->region;
  t.connection_address = rec->connection_address;
  t.address = rec->address;
  t.connection_host = rec->connection_host;
  t.control_host = rec->control_host;
  t.control_token = rec->control_token;
  t.remote_port = rec->remote_port;
  t.local_port = rec->local_port;
  t.port = rec->port;
  t.protocol = rec->protocol;
  t.status = rec->status;
  t.local_host = rec->local_host;
  t.extra_ports = rec->extra_ports;
  return t;
}

namespace {

int ownServicePort(const Context& ctx, const ServiceTunnelEnv& env, std::string_view type,
                   int panel_port) {
  std::string t = base::ToLower(base::TrimSpace(type));
  if (t == "mysql" || t == "mysql_server") {
    // The port this PC's MySQL service access is set to, as the daemon and the web panel read
    // it (the account's MySQL port, unless this PC keeps one of its own); the default when it
    // cannot be read.
    std::int64_t port = 0;
    if (env.host != nullptr) {
      if (auto ports = env.host->Tunnels().FarwireHostPorts(ctx)) port = (*ports)["mysql_server"];
    } else if (auto r = env.client->GetSettings(ctx); r && r->OK() && r->settings) {
      port = r->settings->mysql_port.Int();
    }
    if (port >= 1 && port <= 65535) return static_cast<int>(port);
  }
  return defaultServiceLocalPort(t, panel_port);
}

}  // namespace

void autoStartServiceTunnels(const Context& ctx, const ServiceTunnelEnv& env) {
  if (!env.client || !env.procs || !env.control || !env.locale || env.procs->ExternallyOwned()) {
    return;
  }
  auto reply = env.client->GetServiceTunnels(ctx);
  if (!reply || !reply->OK()) return;
  const std::string device = env.client->DeviceID();
  const int panel_port = env.panel != nullptr ? env.panel->Port() : host::kDefaultPanelPort;
  for (const auto& tunnel : reply->tunnels) {
    if (!tunnel.device_id.empty() && !base::EqualFold(tunnel.device_id, device)) continue;
    const int own = ownServicePort(ctx, env, tunnel.type, panel_port);
    int port = static_cast<int>(tunnel.local_port.Int());
    // The panel's tunnel goes to wherever the panel listens now: its record keeps the port
    // the tunnel was made for, which a later port change leaves behind.
    if (base::EqualFold(base::TrimSpace(tunnel.type), "webpanel")) port = panel_port;
    if (port < 1) port = own;
    if (port <= 0) continue;
    // The account's record must not publish some other program of this PC to the internet.
    if (port != own) {
      if (env.notice) {
        env.notice(uiFormat(*env.locale,
                            "The {type} tunnel was not started: it forwards to port {port}, which "
                            "is not this PC's {type} port. Recreate it in global settings.",
                            {{"type", std::string(base::TrimSpace(tunnel.type))}, {"port", port}}));
      }
      continue;
    }
    std::string key = tunnel::FarwireServiceKey(tunnel.type);
    auto record = serviceTunnelInfo(&tunnel);
    if (!farwireTunnelStartBlocker(*env.locale, &*record).empty()) {
      if (env.retries != nullptr) {
        env.retries->Spawn([client = env.client, control = env.control, loc = env.locale,
                            type = tunnel.type, key, port,
                            timing = env.timing](const Context& task) {
          retryFarwireServiceConnector(task, *client, *control, *loc, type, key, port, timing);
        });
      }
      continue;
    }
    // Silent by design: the list has no place to show a connector's failure.
    (void)env.control->StartFarwireTunnel(key, port, "tcp", {}, *record);
  }
}

void retryFarwireServiceConnector(const Context& ctx, api::Client& client,
                                  host::ServerControl& control, const Locale& loc,
                                  const std::string& type, const std::string& key, int local_port,
                                  ServiceRetryTiming timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!SleepFor(ctx, timing.every)) return;
    auto reply = client.GetServiceTunnels(ctx);
    if (!reply || !reply->OK()) continue;
    auto record = serviceTunnelInfo(existingServiceTunnel(reply->tunnels, type, client.DeviceID()));
    if (!record) return;
    std::string status = tunnelStatus(&*record);
    if (!farwireTunnelStatusPending(status) && !farwireTunnelActive(&*record)) return;
    if (farwireTunnelStartBlocker(loc, &*record).empty()) {
      (void)control.StartFarwireTunnel(key, local_port, "tcp", {}, *record);
      return;
    }
  }
}

}  // namespace kv::tui
