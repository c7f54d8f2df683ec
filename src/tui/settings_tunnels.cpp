#include "tui/detail/settings_tunnels.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "tui/localization_ui.h"

namespace kv::tui {

namespace {

constexpr std::string_view kPendingPrefix = "local connector pending: ";

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return "";
}

}  // namespace

std::optional<api::ServiceTunnelInfo> existingServiceTunnel(
    const std::vector<api::ServiceTunnelInfo>& tunnels, std::string_view type,
    std::string_view device_id) {
  for (const auto& t : tunnels) {
    if (!base::EqualFold(t.type, type)) continue;
    if (t.device_id.empty() || base::EqualFold(t.device_id, device_id)) return t;
  }
  return std::nullopt;
}

std::optional<api::TunnelInfo> serviceTunnelInfo(const std::optional<api::ServiceTunnelInfo>& t) {
  if (!t) return std::nullopt;
  api::TunnelInfo r;
  r.id = firstNonEmpty({t->tunnel_id, t->farwire_id});
  if (r.id.empty()) r.id = t->id.String();
  r.tunnel_id = t->tunnel_id;
  r.farwire_id = t->farwire_id;
  r.type = t->type;
  r.ip = t->ip;
  r.region = t->region;
  r.connection_address = t->connection_address;
  r.address = t->address;
  r.connection_host = t->connection_host;
  r.control_host = t->control_host;
  r.control_token = t->control_token;
  r.remote_port = t->remote_port;
  r.local_port = t->local_port;
  r.port = t->port;
  r.protocol = t->protocol;
  r.status = t->status;
  r.local_host = t->local_host;
  r.extra_ports = t->extra_ports;
  return r;
}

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

bool farwireTunnelActive(const std::optional<api::TunnelInfo>& t) {
  return t && base::EqualFold(base::TrimSpace(t->status), "active");
}

bool farwireTunnelStatusPending(std::string_view status) {
  std::string s = base::ToLower(base::TrimSpace(status));
  return s.empty() || s == "pending" || s == "creating" || s == "starting" || s == "provisioning";
}

std::string tunnelActivationErr(const Locale& loc, std::string_view what,
                                const std::optional<api::TunnelInfo>& t) {
  std::string status = t ? std::string(base::TrimSpace(t->status)) : "";
  if (status.empty()) status = uiText(loc, "unknown");
  std::string detail = t ? std::string(base::TrimSpace(t->status_error)) : "";
  return uiFormat(loc, "{value1} failed to activate (status: {value2}){value3}",
                  {{"value1", what},
                   {"value2", status},
                   {"value3", detail.empty() ? std::string(".") : ": " + detail}});
}

std::string tunnelInfoAddress(const std::optional<api::TunnelInfo>& t) {
  if (!t) return "";
  return tunnelAddress(t->connection_address, t->address, t->connection_host, t->ip,
                       t->remote_port.Int(), t->port.Int());
}

std::optional<api::TunnelInfo> mergeTunnelInfo(std::optional<api::TunnelInfo> target,
                                               const std::optional<api::TunnelInfo>& source) {
  if (!target) return source;
  if (!source) return target;
  auto text = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  auto number = [](api::FlexInt& dst, const api::FlexInt& src) {
    if (src.Int() > 0) dst = src;
  };
  text(target->id, source->id);
  text(target->tunnel_id, source->tunnel_id);
  text(target->farwire_id, source->farwire_id);
  text(target->type, source->type);
  text(target->ip, source->ip);
  text(target->region, source->region);
  text(target->connection_address, source->connection_address);
  text(target->address, source->address);
  text(target->connection_host, source->connection_host);
  text(target->control_host, source->control_host);
  text(target->control_token, source->control_token);
  text(target->protocol, source->protocol);
  text(target->status, source->status);
  text(target->status_error, source->status_error);
  number(target->remote_port, source->remote_port);
  number(target->local_port, source->local_port);
  number(target->port, source->port);
  if (!source->extra_ports.empty()) target->extra_ports = source->extra_ports;
  return target;
}

std::string farwireTunnelStartBlocker(const Locale& loc, std::optional<api::TunnelInfo>& t) {
  if (!t) return uiText(loc, "Tunnel exists, but the API did not return tunnel details.");
  if (t->tunnel_id.empty() && t->farwire_id.empty() && t->id.empty()) {
    return uiText(loc, "Tunnel exists, but the API did not return a tunnel id.");
  }
  if (!farwireTunnelActive(t)) return tunnelActivationErr(loc, "Tunnel", t);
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

std::string startFarwireConnector(const Locale& loc, local::Manager& procs, const std::string& key,
                                  std::optional<api::TunnelInfo> t, int local_port,
                                  const std::string& protocol, local::FarwireRefresh refresh) {
  if (!t) return std::string(kPendingPrefix) + "missing tunnel details";
  if (auto blocker = farwireTunnelStartBlocker(loc, t); !blocker.empty()) {
    return std::string(kPendingPrefix) + blocker;
  }
  if (auto st = procs.StartFarwireTunnel(key, local_port, protocol, std::move(refresh), *t); !st) {
    return std::string(kPendingPrefix) + st.error().What();
  }
  return "local connector active";
}

std::string serviceTunnelStatus(const Locale& loc,
                                const std::vector<api::ServiceTunnelInfo>& tunnels,
                                std::string_view type, std::string_view device_id,
                                const Styles& styles) {
  auto t = existingServiceTunnel(tunnels, type, device_id);
  if (!t) return uiText(loc, "off");
  std::string out = styles.ok.Render(uiText(loc, "on")) + "  ";
  std::string_view status = base::TrimSpace(t->status);
  if (!status.empty() && !base::EqualFold(status, "active")) return out + t->status;
  std::string addr = tunnelAddress(t->connection_address, t->address, t->connection_host, t->ip,
                                   t->remote_port.Int(), t->port.Int());
  if (!addr.empty()) return out + styles.accent.Render(addr);
  return out + (t->status.empty() ? std::string("created") : t->status);
}

std::optional<api::TunnelInfo> waitServiceTunnelReady(const Context& ctx, api::Client& client,
                                                      const Locale& loc, const std::string& type,
                                                      std::optional<api::TunnelInfo> tunnel,
                                                      std::chrono::milliseconds timeout,
                                                      std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string device = client.DeviceID();
  while (std::chrono::steady_clock::now() < deadline) {
    if (farwireTunnelActive(tunnel)) return tunnel;
    if (tunnel && !farwireTunnelStatusPending(tunnel->status)) return tunnel;
    if (ctx.WaitFor(std::min<std::chrono::steady_clock::duration>(
            poll, deadline - std::chrono::steady_clock::now()))) {
      return tunnel;
    }
    auto r = client.GetServiceTunnels(ctx);
    if (!r) {
      if (tunnel) tunnel->status_error = r.error().What();
    } else if (!r->OK()) {
      if (tunnel) tunnel->status_error = r->ErrText();
    } else if (auto found = existingServiceTunnel(r->tunnels, type, device)) {
      tunnel = mergeTunnelInfo(tunnel, serviceTunnelInfo(found));
    }
  }
  if (!tunnel) return std::nullopt;
  if (base::TrimSpace(tunnel->status).empty()) tunnel->status = "starting";
  tunnel->status_error =
      uiFormat(loc, "Timed out waiting for {type} to become active.", {{"type", type}});
  return tunnel;
}

}  // namespace kv::tui
