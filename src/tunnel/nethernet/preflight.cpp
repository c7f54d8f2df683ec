// The preparation of a Bedrock start for the single-port mode, its fallback to the stored
// tunnel, and the change notice.
#include "tunnel/nethernet/preflight.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "api/client.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "local/process.h"
#include "local/server_settings.h"
#include "local/startscript.h"
#include "session/secrets.h"
#include "tunnel/nethernet/adapter.h"
#include "tunnel/nethernet/properties.h"
#include "tunnel/registry.h"

namespace kv::tunnel::nethernet {

namespace {

bool singlePortSetting(const std::string& folder) {
  return local::LoadServerConfig(folder).NetherNetSinglePort.value_or(true);
}

bool bothProtocol(const std::string& protocol) {
  return protocol == "both" || protocol == "tcp/udp";
}

std::string propertiesPath(const std::string& folder) {
  return folder + (folder.ends_with('/') || folder.ends_with('\\') ? "" : "/") +
         "server.properties";
}

Status restoreManagedLines(const std::string& folder, std::string_view read_bytes) {
  auto r = writeBedrockSinglePort(propertiesPath(folder), read_bytes, false);
  if (!r) return Fail(r.error());
  return Ok();
}

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

bool sameAllocation(const api::FwDirectTunnel& a, const api::FwDirectTunnel& b) {
  return a.id == b.id && a.config_epoch.Int() == b.config_epoch.Int() &&
         a.control_host == b.control_host && a.local_port.Int() == b.local_port.Int() &&
         a.remote_port.Int() == b.remote_port.Int() && a.protocol == b.protocol &&
         a.local_host == b.local_host && a.connection_host == b.connection_host;
}

std::string firstFilled(std::initializer_list<const std::string*> texts) {
  for (const std::string* t : texts) {
    if (!base::TrimSpace(*t).empty()) return *t;
  }
  return "";
}

// What the refresh callback of a prepared tunnel holds.
struct RefreshHeld {
  std::shared_ptr<api::Client> account;
  std::uint64_t generation = 0;
  std::shared_ptr<session::Store> store;  // where the service token is kept
  std::string token;
  std::int64_t server_id = 0;
  std::string tunnel_id;
  std::shared_ptr<api::DirectFarwireClient> agent;
  api::FwDirectTunnel first;
};

FarwireRefreshResult refreshPrepared(const Context& ctx, const RefreshHeld& h) {
  FarwireRefreshResult out;
  auto stop = [&](std::string_view reason) {
    out.stop = true;
    out.stop_reason = std::string(reason);
    return out;
  };
  if (h.account->Generation() != h.generation || session::LoadFarwireToken(*h.store) != h.token) {
    return stop(kStopAccountChanged);
  }
  auto tunnel = h.account->GetServerTunnel(ctx, h.server_id, "server");
  if (!tunnel || !tunnel->success) return out;
  if (tunnel->tunnel_id != h.tunnel_id) return stop(kStopTunnelChanged);
  auto rec = readBedrockTunnel(ctx, *h.agent, h.tunnel_id);
  if (!rec) return out;
  if (rec->local_port.Int() != h.first.local_port.Int() ||
      !base::EqualFold(rec->local_host, h.first.local_host) || !bothProtocol(rec->protocol) ||
      !bedrockLocalHost(rec->local_host)) {
    return stop(kStopLocalChanged);
  }
  std::string host = rec->connection_host.empty() ? tunnel->connection_host : rec->connection_host;
  int remote = static_cast<int>(rec->remote_port.Int());
  if (!ResolveNetherNetPublic(ctx, host, remote)) return out;
  out.ok = true;
  out.host = rec->control_host;
  out.token = rec->control_token;
  out.connection_host = host;
  out.remote_port = remote;
  return out;
}

// Whether the main TCP and UDP links of the key feed the adapter and are up.
bool transportsUp(Registry& r, const std::string& key) {
  std::vector<std::shared_ptr<FarwireConnector>> list;
  r.WithFarwireTunnels([&](FarwireTunnels& all) {
    if (auto it = all.find(key); it != all.end()) list = it->second;
  });
  std::set<std::string> up;
  for (const auto& c : list) {
    if (!c) continue;
    FarwireConnectorInfo info = c->Info();
    bool main = info.extra_port_id.empty() && info.remote_port == 0;
    if (main && info.nether_net && info.alive) up.insert(info.protocol);
  }
  return up.contains("tcp") && up.contains("udp");
}

}  // namespace

Result<api::FwDirectTunnel> readBedrockTunnel(const Context& ctx,
                                              const api::DirectFarwireClient& agent,
                                              const std::string& tunnel_id) {
  auto reply = agent.GetTunnel(ctx, tunnel_id);
  if (!reply) return Fail(reply.error());
  if (!reply->error.empty() || !reply->tunnel || reply->tunnel->id != tunnel_id ||
      !base::EqualFold(reply->tunnel->status, "active")) {
    return Fail(std::string(kErrAllocationUnavailable));
  }
  return *reply->tunnel;
}

BedrockPreflight::BedrockPreflight(Registry& registry, Options opts) : r_(registry), opts_(opts) {}

BedrockNetherNetState BedrockPreflight::StateOf(std::int64_t server_id) const {
  std::lock_guard lk(mu_);
  auto it = states_.find(server_id);
  return it == states_.end() ? BedrockNetherNetState{} : it->second;
}

void BedrockPreflight::markAttempted(std::int64_t server_id, bool attempted) {
  {
    std::lock_guard lk(mu_);
    auto& s = states_[server_id];
    s.attempted = attempted;
    s.prepared = false;
  }
  r_.SetBedrockAttempted(server_id, attempted);
}

Status BedrockPreflight::prepareBedrock(local::Process& p) {
  auto account = r_.AccountClient();
  if (!account) return Ok();
  const std::int64_t id = p.ServerID();
  const std::string folder = p.Path();
  auto at = bedrockSettingsAt(folder);
  if (!at) return Fail(at.error());
  const BedrockSettings& settings = at->settings;
  markAttempted(id, settings.nether_net);

  if (!settings.nether_net || !singlePortSetting(folder)) {
    auto restored = restoreManagedLines(folder, at->read_bytes);
    if (restored && settings.nether_net) connectExistingBedrock(p);
    return restored;
  }

  // The program's exit ends the calls at once instead of holding the server's stop back.
  auto [ctx, cancel] = WithTimeout(r_.ctx_, opts_.limit);
  auto tunnel = account->GetServerTunnel(ctx, id, "server");
  if (!tunnel) return Fail(tunnel.error());
  if (!tunnel->success) return Fail(std::string(kErrTunnelUnreadable));
  const std::string tunnel_id = tunnel->tunnel_id;
  if (base::TrimSpace(tunnel_id).empty()) return restoreManagedLines(folder, at->read_bytes);

  auto script = local::ChooseStartScript(folder);
  if (!script || !bedrockNativeLaunch(folder, *script)) {
    return Fail(std::string(kErrNotNativeLauncher));
  }
  const std::uint64_t generation = account->Generation();
  auto link = account->FarwireStatus(ctx);
  // A reply that does not say whether the link is up is no reason to touch the file.
  if (!link || !link->connection_known) return Fail(std::string(kErrLinkUnknown));
  if (!link->connected) {
    if (auto st = restoreManagedLines(folder, at->read_bytes); !st) return st;
    return Fail(std::string(kErrLinkDown));
  }
  auto router = r_.farwireRouter();
  const std::string token = session::LoadFarwireToken(*router->Store());
  if (token.empty()) return Fail(std::string(kErrNoServiceToken));
  auto agent = std::make_shared<api::DirectFarwireClient>(token, router);
  auto first = readBedrockTunnel(ctx, *agent, tunnel_id);
  if (!first) return Fail(first.error());
  if (!bothProtocol(first->protocol) || first->local_port.Int() != settings.server_port ||
      !bedrockLocalHost(first->local_host)) {
    return Fail(std::string(kErrNeedsBoth));
  }
  std::string public_host =
      first->connection_host.empty() ? tunnel->connection_host : first->connection_host;
  if (auto pub =
          ResolveNetherNetPublic(ctx, public_host, static_cast<int>(first->remote_port.Int()));
      !pub) {
    return Fail(pub.error());
  }
  auto bind = bedrockTCPBindAddress(settings);
  if (!bind) return Fail(bind.error());

  api::TunnelInfo request;
  request.id = tunnel_id;
  request.control_host = first->control_host;
  request.control_token = first->control_token;
  request.connection_host = public_host;
  request.connection_address = first->connection_address;
  request.local_host = first->local_host;
  if (request.local_host.empty() && *bind != std::array<std::uint8_t, 4>{0, 0, 0, 0}) {
    request.local_host = dotted(*bind);
  }
  request.local_port = first->local_port;
  request.remote_port = first->remote_port;
  request.protocol = first->protocol;
  request.game_preset_id = first->game_preset_id;
  request.game_preset = first->game_preset;
  auto listed = agent->ListExtraPorts(ctx, tunnel_id);
  request.extra_ports = listed && listed->error.empty() ? listed->ports : first->extra_ports;
  request.nethernet_single_port = true;

  RefreshHeld held{.account = account,
                   .generation = generation,
                   .store = router->Store(),
                   .token = token,
                   .server_id = id,
                   .tunnel_id = tunnel_id,
                   .agent = agent,
                   .first = *first};
  FarwireRefresh refresh = [held](const Context& c) { return refreshPrepared(c, held); };

  const std::string key = serverTunnelKey(id);
  r_.StopFarwireTunnel(key);
  if (auto st = r_.StartFarwireTunnel(key, settings.server_port, "both", refresh, request); !st) {
    return st;
  }
  // From here on a failure leaves no single-port tunnel behind.
  auto undo = [&](std::string_view error) -> Status {
    r_.StopFarwireTunnel(key);
    return Fail(std::string(error));
  };
  auto again = account->GetServerTunnel(ctx, id, "server");
  if (!again || !again->success || again->tunnel_id != tunnel_id) {
    return undo(kErrAssignmentChanged);
  }
  auto second = readBedrockTunnel(ctx, *agent, tunnel_id);
  if (!second) return undo(second.error().What());
  if (!sameAllocation(*first, *second) || account->Generation() != generation ||
      session::LoadFarwireToken(*router->Store()) != token) {
    return undo(kErrAllocationChanged);
  }
  if (!singlePortSetting(folder)) return undo(kErrModeChanged);
  if (!transportsUp(r_, key)) return undo(kErrTransportDown);
  if (auto w = writeBedrockSinglePort(propertiesPath(folder), at->read_bytes, true); !w) {
    r_.StopFarwireTunnel(key);
    return Fail(w.error());
  }

  for (const auto& port : request.extra_ports) {
    if (port.label != kRetiredNetherNetLabel) continue;
    if (!port.tunnel_id.empty() && port.tunnel_id != tunnel_id) continue;
    auto del = agent->DeleteExtraPort(ctx, tunnel_id, port.id);
    if (!del || !del->error.empty()) p.EmitFarwire(std::string(kLineRetireFailed));
  }
  {
    std::lock_guard lk(mu_);
    auto& s = states_[id];
    s.prepared = true;
    s.address =
        firstFilled({&first->connection_address, &tunnel->connection_address, &tunnel->address});
    s.notice.clear();
  }
  p.EmitFarwire(std::string(kLineReady));
  return Ok();
}

void BedrockPreflight::connectExistingBedrock(local::Process& p) {
  auto setting = local::LoadServerConfig(p.Path()).NetherNetSinglePort;
  if (!setting || *setting) return;
  auto account = r_.AccountClient();
  if (!account) return;
  auto [ctx, cancel] = WithTimeout(r_.ctx_, opts_.fallback_limit);
  auto link = account->FarwireStatus(ctx);
  if (!link || !link->connected) return;
  auto tunnel = account->GetServerTunnel(ctx, p.ServerID(), "server");
  if (!tunnel || !tunnel->success || base::TrimSpace(tunnel->tunnel_id).empty()) return;
  auto agent = api::NewDirectFarwireClientFromStore(r_.farwireRouter());
  if (!agent) return;
  auto rec = readBedrockTunnel(ctx, *agent, tunnel->tunnel_id);
  if (!rec) return;
  auto listed = agent->ListExtraPorts(ctx, rec->id);
  if (!listed || !listed->error.empty()) return;
  api::TunnelInfo info;
  info.id = rec->id;
  info.control_host = rec->control_host;
  info.control_token = rec->control_token;
  info.local_host = rec->local_host;
  info.local_port = rec->local_port;
  info.remote_port = rec->remote_port;
  info.protocol = rec->protocol;
  info.extra_ports = listed->ports;
  info.nethernet_single_port = false;
  auto st =
      r_.StartFarwireTunnel(serverTunnelKey(p.ServerID()), static_cast<int>(rec->local_port.Int()),
                            rec->protocol, nullptr, info);
  if (st) p.EmitFarwire(std::string(kLineExistingConnected));
}

void BedrockPreflight::NotifyBedrockTunnelChange(local::Process& p, const std::string& address) {
  if (!games::IsBedrock(p.GameSlug())) return;
  const std::int64_t id = p.ServerID();
  const bool running = p.IsRunning();
  bool unchanged;
  {
    std::lock_guard lk(mu_);
    auto it = states_.find(id);
    unchanged = it != states_.end() && it->second.prepared && it->second.address == address;
  }
  const bool removed = address.empty();
  if (!removed && !(running && !unchanged)) return;
  const std::string folder = p.Path();
  auto at = bedrockSettingsAt(folder);
  if (!at) return;
  if (removed) {
    if (auto st = restoreManagedLines(folder, at->read_bytes); !st) {
      p.EmitFarwire(std::string(kLineRestoreFailed) + st.error().What());
      return;
    }
  }
  if (!at->settings.nether_net) return;
  std::string notice(removed ? kNoticeRestored : kNoticeChanged);
  bool already;
  {
    std::lock_guard lk(mu_);
    auto& s = states_[id];
    already = s.notice == notice;
    s.attempted = true;
    s.prepared = false;
    s.notice = notice;
  }
  r_.SetBedrockAttempted(id, true);
  if (running && !already) p.EmitFarwire(notice);
}

}  // namespace kv::tunnel::nethernet
