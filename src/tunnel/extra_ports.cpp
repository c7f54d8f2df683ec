// The extra public ports of a server's tunnel: listing, adding and removing them through the
// Farwire agent API, and the removal of a tunnel the account still records but the Farwire
// service no longer has. Requests run without any lock held.
#include <optional>
#include <string>

#include "api/client.h"
#include "api/farwire.h"
#include "base/strings.h"
#include "local/manager.h"
#include "session/secrets.h"
#include "tunnel/registry.h"

namespace kv::tunnel {

namespace {

constexpr std::string_view kReconnect = "Reconnect farwire to manage extra ports.";
constexpr std::string_view kNoTunnel = "Enable farwire for this server to add extra ports.";
constexpr std::string_view kNoTunnelRemove = "Enable farwire for this server first.";
constexpr std::string_view kStale =
    "This tunnel no longer exists on farwire, so it was removed here. Turn Port Forward off and "
    "on again to create a new one.";
constexpr auto kDefaultVerifyInterval = std::chrono::seconds(60);

// The error's text, or the operation's own when it has none.
std::string failureText(const Error& e, std::string_view fallback) {
  return base::TrimSpace(e.What()).empty() ? std::string(fallback) : e.What();
}

// The agent client blanks the stored token when the service refuses it.
bool tokenGone(const api::FarwireRouter& router) {
  return session::LoadFarwireToken(*router.Store()).empty();
}

}  // namespace

std::string serverTunnelKey(std::int64_t server_id) {
  return "server:" + std::to_string(server_id);
}

std::pair<std::string, Result<api::ServerTunnelResp>> storedServerTunnelID(const Context& ctx,
                                                                           api::Client& client,
                                                                           std::int64_t server_id) {
  auto reply = client.GetServerTunnel(ctx, server_id, "server");
  std::string id;
  if (reply && reply->success && !base::TrimSpace(reply->tunnel_id).empty()) {
    id = reply->tunnel_id;
  }
  return {std::move(id), std::move(reply)};
}

std::string controlHostFromServerTunnel(const api::ServerTunnelResp* reply) {
  if (!reply) return "";
  std::string host(base::TrimSpace(reply->control_host));
  return host.empty() ? std::string(base::TrimSpace(reply->ip)) : host;
}

std::shared_ptr<api::FarwireRouter> Registry::farwireRouter() const {
  if (opts_.farwire) return opts_.farwire;
  std::lock_guard lk(mu_);
  if (!own_router_) {
    // The service token is kept in the runtime's store; only a registry without a runtime
    // (tests) has one of its own.
    own_router_ = std::make_shared<api::FarwireRouter>(api::FarwireRouter::Options{
        .store = manager_ ? manager_->Store() : std::make_shared<session::Store>()});
  }
  return own_router_;
}

TunnelActions Registry::actionsOr(const TunnelActions* via) {
  if (via) return *via;
  return {.has_tunnel = [this](const std::string& key) { return HasFarwireTunnel(key); },
          .start_relay =
              [this](const std::string& parent_key, const std::string& tunnel_id,
                     const std::string& control_host, const std::string& control_token,
                     const api::FarwireExtraPort& port) {
                return StartExtraPortRelay(parent_key, tunnel_id, control_host, control_token,
                                           port);
              },
          .stop_relay =
              [this](const std::string& parent_key, const api::FarwireExtraPort& port) {
                StopExtraPortRelay(parent_key, port);
              },
          .stop_tunnel = [this](const std::string& key) { StopFarwireTunnel(key); }};
}

FwExtraPortsState Registry::ListExtraPortsForServer(const Context& ctx,
                                                    const std::shared_ptr<api::Client>& client,
                                                    std::int64_t server_id,
                                                    const TunnelActions* via) {
  FwExtraPortsState out;
  auto agent = api::NewDirectFarwireClientFromStore(farwireRouter());
  if (!agent) {
    out.needs_reconnect = true;
    out.error = kReconnect;
    return out;
  }
  std::string tunnel_id;
  if (client) tunnel_id = storedServerTunnelID(ctx, *client, server_id).first;
  if (tunnel_id.empty()) {
    out.needs_tunnel = true;
    out.error = kNoTunnel;
    return out;
  }
  auto list = agent->ListExtraPorts(ctx, tunnel_id);
  if (!list) {
    if (Is(list.error(), api::ErrFarwireNotFound) &&
        purgeGhostTunnel(ctx, client, server_id, tunnel_id, actionsOr(via))) {
      out.needs_tunnel = true;
      out.tunnel_was_stale = true;
      out.error = kStale;
      return out;
    }
    out.error = failureText(list.error(), "Failed to load extra ports.");
    out.needs_reconnect = tokenGone(*farwireRouter());
    return out;
  }
  if (!base::TrimSpace(list->error).empty()) {
    out.error = list->error;
    return out;
  }
  out.ok = true;
  out.ports = std::move(list->ports);
  out.limit = list->limit;
  out.count = list->count >= 1 ? list->count : static_cast<std::int64_t>(out.ports.size());
  return out;
}

ExtraPortChange Registry::AddExtraPortForServer(const Context& ctx,
                                                const std::shared_ptr<api::Client>& client,
                                                std::int64_t server_id, std::int64_t local_port,
                                                const std::string& protocol,
                                                const std::string& label,
                                                const TunnelActions* via) {
  auto agent = api::NewDirectFarwireClientFromStore(farwireRouter());
  if (!agent) return {.message = std::string(kReconnect), .needs_reconnect = true};
  if (!client) return {.message = std::string(kNoTunnel)};
  auto [tunnel_id, record] = storedServerTunnelID(ctx, *client, server_id);
  if (tunnel_id.empty()) return {.message = std::string(kNoTunnel)};
  std::string proto(base::TrimSpace(protocol));
  if (proto.empty()) proto = "tcp";
  auto added =
      agent->AddExtraPort(ctx, tunnel_id, local_port, proto, std::string(base::TrimSpace(label)));
  if (!added) {
    return {.message = failureText(added.error(), "Failed to add extra port."),
            .needs_reconnect = tokenGone(*farwireRouter())};
  }
  if (!base::TrimSpace(added->error).empty()) return {.message = added->error};
  std::string key = serverTunnelKey(server_id);
  auto tunnels = actionsOr(via);
  if (added->port && tunnels.has_tunnel(key)) {
    // The port exists on the service either way (the next tunnel start brings its relay up),
    // but players cannot reach it now, and the user is told so.
    if (auto st = tunnels.start_relay(key, tunnel_id, controlHostFromServerTunnel(&*record),
                                      record->control_token, *added->port);
        !st) {
      return {
          .message = "The extra port was added, but its relay did not start: " + st.error().What(),
          .port = added->port};
    }
  }
  return {.ok = true, .port = added->port};
}

ExtraPortChange Registry::RemoveExtraPortForServer(const Context& ctx,
                                                   const std::shared_ptr<api::Client>& client,
                                                   std::int64_t server_id,
                                                   const api::FarwireExtraPort& port,
                                                   const TunnelActions* via) {
  if (base::TrimSpace(port.id).empty()) return {.message = "Invalid extra port."};
  auto agent = api::NewDirectFarwireClientFromStore(farwireRouter());
  if (!agent) return {.message = std::string(kReconnect), .needs_reconnect = true};
  std::string tunnel_id;
  if (client) tunnel_id = storedServerTunnelID(ctx, *client, server_id).first;
  if (tunnel_id.empty()) return {.message = std::string(kNoTunnelRemove)};
  auto removed = agent->DeleteExtraPort(ctx, tunnel_id, port.id);
  if (!removed) {
    return {.message = failureText(removed.error(), "Failed to remove extra port."),
            .needs_reconnect = tokenGone(*farwireRouter())};
  }
  if (!base::TrimSpace(removed->error).empty()) return {.message = removed->error};
  actionsOr(via).stop_relay(serverTunnelKey(server_id), port);
  return {.ok = true};
}

bool Registry::VerifyStoredTunnel(const Context& ctx, const std::shared_ptr<api::Client>& client,
                                  std::int64_t server_id, std::chrono::milliseconds interval,
                                  const TunnelActions* via) {
  if (!client) return false;
  std::chrono::steady_clock::duration every = interval;
  if (interval.count() == 0) every = kDefaultVerifyInterval;
  {
    std::lock_guard lk(verify_mu_);
    auto now = std::chrono::steady_clock::now();
    auto it = tunnel_verified_at_.find(server_id);
    if (interval.count() >= 0 && it != tunnel_verified_at_.end() && now - it->second < every) {
      return false;
    }
    // Noted before the check, so a failing check counts as one too.
    tunnel_verified_at_[server_id] = now;
  }
  std::string tunnel_id = storedServerTunnelID(ctx, *client, server_id).first;
  if (tunnel_id.empty()) return false;
  return purgeGhostTunnel(ctx, client, server_id, tunnel_id, actionsOr(via));
}

bool Registry::purgeGhostTunnel(const Context& ctx, const std::shared_ptr<api::Client>& client,
                                std::int64_t server_id, const std::string& tunnel_id,
                                const TunnelActions& via) {
  if (!client) return false;
  auto agent = api::NewDirectFarwireClientFromStore(farwireRouter());
  if (!agent) return false;
  auto tunnel = agent->GetTunnel(ctx, tunnel_id);
  if (tunnel || !Is(tunnel.error(), api::ErrFarwireNotFound)) return false;
  via.stop_tunnel(serverTunnelKey(server_id));
  auto deleted = client->DeleteServerTunnel(ctx, server_id, "server");
  return deleted && deleted->success;
}

}  // namespace kv::tunnel
