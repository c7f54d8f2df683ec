#include "tui/detail/settings_tunnels.h"

#include "base/strings.h"
#include "tui/localization_ui.h"
#include "tui/tunnel_status.h"

namespace kv::tui {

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
    if (farwireTunnelActive(tunnel ? &*tunnel : nullptr)) return tunnel;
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
      mergeTunnelInfo(tunnel, serviceTunnelInfo(found));
    }
  }
  if (!tunnel) return std::nullopt;
  if (base::TrimSpace(tunnel->status).empty()) tunnel->status = "starting";
  tunnel->status_error =
      uiFormat(loc, "Timed out waiting for {type} to become active.", {{"type", type}});
  return tunnel;
}

}  // namespace kv::tui
