#include "tui/detail/settings_tunnels.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "host/host.h"
#include "platform/host.h"
#include "tui/detail/settings_parts.h"
#include "tui/localization_ui.h"
#include "tui/settings.h"
#include "tui/tunnel_status.h"

namespace kv::tui {

namespace {

using settings_detail::kSpinnerEvery;

constexpr std::string_view kPendingMark = "local connector pending:";

std::optional<api::BaseResp> baseOf(const api::BaseResp& r) { return r; }

GlobalSettingsMutationMsg mutationFailed(std::string label, std::string text) {
  return GlobalSettingsMutationMsg{.label = std::move(label), .err = Error(std::move(text))};
}

GlobalSettingsMutationMsg disableServiceTunnel(const Services& svc, const std::string& type,
                                               const std::string& label) {
  GlobalSettingsMutationMsg m{
      .label = label, .text = svc.Format("{value1} disabled.", {{"value1", svc.Text(label)}})};
  auto r = svc.client->DeleteServiceTunnel(svc.ctx, type);
  if (!r) {
    m.err = r.error();
    return m;
  }
  m.resp = *r;
  // The connector keeps serving until the account no longer has the tunnel.
  if (r->OK()) svc.control->StopFarwireTunnel(tunnel::FarwireServiceKey(type));
  return m;
}

// `wait` ends the wait for the tunnel to become ready (the scene went); a local port of 0 is
// the web panel's, as it is now.
GlobalSettingsMutationMsg enableServiceTunnel(const Services& svc, const Context& wait,
                                              const SettingsTiming& timing, const std::string& type,
                                              const std::string& protocol, int local_port,
                                              const std::string& label, bool tls) {
  const Locale& loc = *svc.locale;
  if (local_port <= 0) {
    local_port = svc.panel->Port();
  }
  std::string name = label;
  if (std::string host = platform::HostName(); !host.empty()) name += " · " + host.substr(0, 24);
  auto created =
      svc.client->CreateServiceTunnel(svc.ctx, type, protocol, local_port, tls, name, std::nullopt);
  if (!created) return {.label = label, .err = created.error()};
  if (!created->OK()) return {.label = label, .resp = baseOf(*created)};
  auto tunnel = waitServiceTunnelReady(wait, *svc.client, loc, type, created->tunnel,
                                       timing.tunnel_ready, timing.tunnel_poll);
  api::TunnelInfo* record = tunnel ? &*tunnel : nullptr;
  if (!farwireTunnelActive(record)) {
    return mutationFailed(label, tunnelActivationErr(loc, uiKey("Service tunnel"), record));
  }
  const std::string address = tunnelInfoAddress(record);
  if (auto blocker = farwireTunnelStartBlocker(loc, record); !blocker.empty()) {
    return mutationFailed(label, blocker);
  }
  std::string started = startFarwireConnector(loc, *svc.control, tunnel::FarwireServiceKey(type),
                                              record, local_port, "tcp", nullptr);
  if (started.starts_with(kPendingMark)) {
    std::string_view why(started);
    why.remove_prefix(kPendingMark.size());
    if (why.starts_with(' ')) why.remove_prefix(1);
    return mutationFailed(label, std::string(why));
  }
  return {.label = label,
          .resp = baseOf(*created),
          .text = uiFormat(loc, "{value1} enabled: {value2} · {value3}",
                           {{"value1", label}, {"value2", address}, {"value3", started}})};
}

}  // namespace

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

Cmd GlobalSettingsScene::toggleServiceTunnel(const std::string& type, const std::string& protocol,
                                             int local_port, const std::string& label, bool tls) {
  const Services& svc = *svc_;
  if (!farwireConnected()) {
    setStatus(svc.Text("Connect farwire first."), true);
    return {};
  }
  // One job per row: Enter again while a tunnel is still coming up (or going) starts nothing.
  auto& jobs = row_jobs_[label];
  if (!jobs) jobs = SceneJob::NewCount();
  if (SceneJob::Busy(jobs)) return {};
  auto job = SceneJob::Start(jobs);
  // Removing the tunnel may ask the daemon to stop its connector, and a new one is awaited for
  // minutes: both are waits, and the wait for a new one ends when the scene goes.
  if (existingServiceTunnel(service_tunnels_, type, device_id_)) {
    busy_ = "deleting " + label;
    return Batch({settingsTick(), Cmd::Wait([svc = svc_, type, label, job] {
                    Msg m(disableServiceTunnel(*svc, type, label));
                    job->End();
                    return m;
                  })});
  }
  busy_ = "connecting " + label;
  return Batch(
      {settingsTick(), Cmd::Wait([svc = svc_, wait = ctx_, timing = timing_, type, protocol,
                                  local_port, label, tls, job] {
         Msg m(enableServiceTunnel(*svc, wait, timing, type, protocol, local_port, label, tls));
         job->End();
         return m;
       })});
}

Cmd GlobalSettingsScene::settingsTick() const {
  return Tick(kSpinnerEvery, [](auto) { return Msg(SettingsTickMsg{}); });
}

std::string GlobalSettingsScene::spinner() const {
  static constexpr const char* kFrames[] = {"|", "/", "-", "\\"};
  return kFrames[spinner_tick_ % 4];
}

}  // namespace kv::tui
