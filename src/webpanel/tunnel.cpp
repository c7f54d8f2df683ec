// A server's Farwire tunnel from its settings page: its state, and the switch.
#include "webpanel/detail/tunnel.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "api/client.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "local/fx.h"
#include "local/manager.h"
#include "tunnel/nethernet/preflight.h"
#include "tunnel/nethernet/properties.h"
#include "tunnel/registry.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr std::string_view kStatusUnreadable = "Could not load Port Forward status. Please retry.";
constexpr std::string_view kNotConnected = "FarWire isn't connected. Connect it first.";
constexpr std::string_view kAccountChanged = "Port Forward account changed. Please retry.";
constexpr std::string_view kBusy = "A tunnel operation is already in progress.";

bool onTheWay(std::string_view status) {
  std::string s = base::ToLower(base::TrimSpace(status));
  return s.empty() || s == "pending" || s == "creating" || s == "starting" || s == "provisioning";
}

bool isActive(std::string_view status) {
  return base::EqualFold(base::TrimSpace(status), "active");
}

// The switch's `enabled`; anything but a JSON true reads as off.
bool enabledOf(const net::Request& req) {
  auto body = lenientBody(req);
  bool enabled = false;
  for (const auto& [key, v] : body.items()) {
    if (base::EqualFold(key, "enabled")) enabled = v.is_boolean() && v.get<bool>();
  }
  return enabled;
}

// Removes a job key on every way out unless it was handed on.
class JobKeyGuard {
 public:
  JobKeyGuard(std::shared_ptr<TunnelJobs> jobs, std::string key)
      : jobs_(std::move(jobs)), key_(std::move(key)) {}
  ~JobKeyGuard() {
    if (jobs_) jobs_->Remove(key_);
  }
  JobKeyGuard(const JobKeyGuard&) = delete;
  JobKeyGuard& operator=(const JobKeyGuard&) = delete;
  void Release() { jobs_.reset(); }

 private:
  std::shared_ptr<TunnelJobs> jobs_;
  std::string key_;
};

base::OrderedJson extraPortJson(const api::FarwireExtraPort& p) {
  return {{"id", p.id},
          {"label", p.label},
          {"labelDisplay", p.LabelDisplay()},
          {"localPort", p.local_port.Int()},
          {"remotePort", p.remote_port.Int()},
          {"protocol", p.protocol},
          {"protocolDisplay", p.ProtocolDisplay()}};
}

// What the owner mends here (linking the account again, switching the tunnel on) is a
// conflict; the service's own refusals are passed on as a bad gateway.
int extraPortFailureStatus(bool needs_reconnect, bool needs_tunnel) {
  return needs_reconnect || needs_tunnel ? 409 : 502;
}

constexpr std::size_t kMaxLabelBytes = 64;
constexpr std::size_t kMaxPortIDBytes = 128;

}  // namespace

std::string TunnelJobs::Key(std::uint64_t generation, std::int64_t id) {
  return fmt::format("{}:{}", generation, id);
}

bool TunnelJobs::Add(const std::string& key) {
  std::lock_guard lk(mu_);
  return keys_.insert(key).second;
}

void TunnelJobs::Remove(const std::string& key) {
  std::lock_guard lk(mu_);
  keys_.erase(key);
}

bool TunnelJobs::Contains(const std::string& key) const {
  std::lock_guard lk(mu_);
  return keys_.contains(key);
}

TunnelRoutes::TunnelRoutes(host::Host& host) : host_(host) {}

void TunnelRoutes::Register(RouteTable& t) {
  t.Add("GET /api/server/{id}/integrations", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleIntegrations(req, w, caller); });
  t.Add("POST /api/server/{id}/farwire", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleFarwireToggle(req, w, caller); });
  t.Add("GET /api/server/{id}/farwire/extra-ports", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleExtraPorts(req, w, caller); });
  t.Add("POST /api/server/{id}/farwire/extra-ports", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleAddExtraPort(req, w, caller); });
  t.Add("POST /api/server/{id}/farwire/extra-ports/{pid}/delete", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleRemoveExtraPort(req, w, caller); });
}

void TunnelRoutes::handleIntegrations(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  const auto& client = host_.Client();
  const auto& mgr = host_.Manager();
  if (!client || !mgr) return writeError(w, 502, kStatusUnreadable);
  const std::int64_t id = caller.id;
  auto status = client->FarwireStatus(w.Ctx());
  if (!status || !status->success || !status->connection_known) {
    return writeError(w, 502, kStatusUnreadable);
  }
  bool connected = status->connected;
  bool pending = jobs_->Contains(TunnelJobs::Key(client->Generation(), id));
  bool enabled = false, no_tunnel = false;
  std::string address;
  if (connected) {
    (void)host_.TunnelRegistry()->VerifyStoredTunnel(w.Ctx(), client, id,
                                                     std::chrono::milliseconds(0));
    auto t = client->GetServerTunnel(w.Ctx(), id, "server");
    if (!t || !t->success) return writeError(w, 502, kStatusUnreadable);
    no_tunnel = base::TrimSpace(t->tunnel_id).empty() &&
                base::EqualFold(base::TrimSpace(t->error), "No tunnel found for this server.");
    if (!no_tunnel) {
      if (base::TrimSpace(t->tunnel_id).empty() || !base::TrimSpace(t->error).empty()) {
        return writeError(w, 502, kStatusUnreadable);
      }
      if (onTheWay(t->status)) pending = true;
      enabled = isActive(t->status);
      if (enabled) {
        address = base::TrimSpace(host::TunnelRespAddress(*t));
        if (address.empty()) return writeError(w, 502, kStatusUnreadable);
      }
    }
  } else {
    no_tunnel = true;
  }
  if (enabled || no_tunnel) {
    host_.Reachability().RememberGameTunnelAddress(id, address);
    auto server = host_.ServerByID(id);
    const auto& mgr = host_.Manager();
    if (server && mgr && local::IsFXServerGame(server->game_slug)) {
      host_.TunnelRegistry()->SetFXTunnelAddress(id, address);
    }
  }
  std::string bedrock_notice;
  if (auto server = host_.ServerByID(id); server && games::IsBedrock(server->game_slug)) {
    bedrock_notice = host_.TunnelRegistry()->Bedrock().StateOf(id).notice;
  }
  base::OrderedJson reply = {{"farwireConnected", connected},
                             {"farwireEnabled", enabled},
                             {"farwirePending", pending},
                             {"address", enabled ? address : std::string()}};
  // Only a Bedrock server that waits for a restart has one.
  if (!bedrock_notice.empty()) reply["bedrockNotice"] = bedrock_notice;
  writeJSON(w, 200, reply);
}

void TunnelRoutes::handleFarwireToggle(net::Request& req, net::ResponseWriter& w,
                                       const Caller& caller) {
  const auto& client = host_.Client();
  const auto& mgr = host_.Manager();
  if (!client || !mgr) return writeError(w, 409, kNotConnected);
  const std::int64_t id = caller.id;
  const std::uint64_t gen = client->Generation();
  // The account's side of the toggle completes without the browser, not past the shutdown.
  const Context& bg = w.ServerCtx();

  auto status = client->FarwireStatus(bg);
  if (!status || !status->success || !status->connected) {
    return writeError(w, 409, kNotConnected);
  }
  if (client->Generation() != gen) return writeError(w, 409, kAccountChanged);
  const bool want = enabledOf(req);

  const std::string key = TunnelJobs::Key(gen, id);
  if (!jobs_->Add(key)) return writeError(w, 409, kBusy);
  JobKeyGuard guard(jobs_, key);

  auto server = host_.ServerByID(id);
  if (!server) return writeError(w, 404, "Server not found.");
  auto t = client->GetServerTunnel(bg, id, "server");
  if (client->Generation() != gen) return writeError(w, 409, kAccountChanged);
  bool exists = t && t->success && !base::TrimSpace(t->tunnel_id).empty();
  bool active = exists && isActive(t->status);
  std::string address;
  if (t) address = !t->connection_address.empty() ? t->connection_address : t->address;

  if (want) {
    if (!exists) {
      std::string protocol(base::TrimSpace(server->game_protocol));
      if (protocol.empty()) protocol = "tcp";
      protocol =
          tunnel::nethernet::BedrockTunnelProtocol(server->path, server->game_slug, protocol);
      auto created =
          client->CreateTunnel(bg, id, protocol, server->port.Int(), server->name, "server", "");
      if (!created || !created->success) return writeError(w, 502, "Couldn't create the tunnel.");
      if (client->Generation() != gen) return writeError(w, 409, kAccountChanged);
      if (created->tunnel) address = created->tunnel->connection_address;
    } else if (!active) {
      // A resume the account turned down leaves the tunnel off: saying "on" would be wrong.
      auto resumed = client->ToggleTunnel(bg, id, "server");
      if (!resumed || !resumed->success) return writeError(w, 502, "Couldn't start the tunnel.");
    }
    if (client->Generation() != gen) return writeError(w, 409, kAccountChanged);
    guard.Release();
    auto jobs = jobs_;
    host_.Tunnels().StartServerTunnelBringUp(
        id, *server, [client, gen] { return client->Generation() == gen; },
        [jobs, key] { jobs->Remove(key); });
    if (tunnel_changed_) tunnel_changed_(id);
    return writeJSON(w, 200, {{"enabled", true}, {"address", address}});
  }

  if (exists) {
    auto deleted = client->DeleteServerTunnel(bg, id, "server");
    if (!deleted || !deleted->success) {
      // Only a tunnel the account no longer has may be reported off.
      auto again = client->GetServerTunnel(bg, id, "server");
      bool gone = again && again->success && base::TrimSpace(again->tunnel_id).empty();
      if (!gone) return writeError(w, 502, "Couldn't turn the tunnel off. Please retry.");
    }
  }
  if (client->Generation() != gen) return writeError(w, 409, kAccountChanged);
  host_.TunnelRegistry()->StopFarwireTunnel(tunnel::serverTunnelKey(id));
  if (games::IsBedrock(server->game_slug)) {
    // Gives back the lines the single-port mode commented out; no reason to hold the answer.
    auto reg = host_.TunnelRegistry();
    auto p = mgr->GetOrCreate(id, server->path, server->game_slug, server->port.Int());
    host_.Manager()->RunInBackground(
        [reg, p](const Context&) { reg->Bedrock().NotifyBedrockTunnelChange(*p, ""); });
  }
  host_.Reachability().RememberGameTunnelAddress(id, "");
  host_.Tunnels().ApplyFXProxyConfig(id, "", *server);
  if (tunnel_changed_) tunnel_changed_(id);
  writeJSON(w, 200, {{"enabled", false}});
}

void TunnelRoutes::handleExtraPorts(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  const auto& mgr = host_.Manager();
  if (!mgr) return writeError(w, 502, "Failed to load extra ports.");
  auto state = host_.TunnelRegistry()->ListExtraPortsForServer(w.Ctx(), host_.Client(), caller.id);
  if (!state.ok) {
    return writeJSON(w, extraPortFailureStatus(state.needs_reconnect, state.needs_tunnel),
                     {{"error", state.error},
                      {"needsReconnect", state.needs_reconnect},
                      {"needsTunnel", state.needs_tunnel},
                      {"tunnelWasStale", state.tunnel_was_stale}});
  }
  base::OrderedJson ports = base::OrderedJson::array();
  for (const auto& p : state.ports) ports.push_back(extraPortJson(p));
  writeJSON(w, 200, {{"ports", std::move(ports)}, {"limit", state.limit}, {"count", state.count}});
}

void TunnelRoutes::handleAddExtraPort(net::Request& req, net::ResponseWriter& w,
                                      const Caller& caller) {
  const auto& mgr = host_.Manager();
  if (!mgr) return writeError(w, 502, "Failed to add extra port.");
  auto body = lenientBody(req);
  std::optional<std::int64_t> local_port;
  for (const auto& [key, v] : body.items()) {
    if (base::EqualFold(key, "localPort") || base::EqualFold(key, "local_port")) {
      local_port = v.is_number_integer() ? std::optional(v.get<std::int64_t>()) : std::nullopt;
    }
  }
  // A relay needs a real port; the service would take the number as it is.
  if (!local_port || *local_port < 1 || *local_port > 65535) {
    return writeError(w, 400, "Local port must be a whole number from 1 to 65535.");
  }
  std::string protocol = base::ToLower(base::TrimSpace(bodyText(body, "protocol")));
  if (!protocol.empty() && protocol != "tcp" && protocol != "udp" && protocol != "both") {
    return writeError(w, 400, "Protocol must be tcp, udp or both.");
  }
  std::string label(base::TrimSpace(bodyText(body, "label")));
  if (label.size() > kMaxLabelBytes ||
      std::ranges::any_of(label, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return writeError(w, 400, "The label may have at most 64 characters and no line breaks.");
  }
  auto change = host_.TunnelRegistry()->AddExtraPortForServer(w.Ctx(), host_.Client(), caller.id,
                                                              *local_port, protocol, label);
  if (!change.ok) {
    bool needs_tunnel = !change.needs_reconnect &&
                        change.message == "Enable farwire for this server to add extra ports.";
    return writeJSON(w, extraPortFailureStatus(change.needs_reconnect, needs_tunnel),
                     {{"error", change.message}, {"needsReconnect", change.needs_reconnect}});
  }
  base::OrderedJson reply = {{"ok", true}};
  if (change.port) reply["port"] = extraPortJson(*change.port);
  writeJSON(w, 200, reply);
}

void TunnelRoutes::handleRemoveExtraPort(net::Request& req, net::ResponseWriter& w,
                                         const Caller& caller) {
  const auto& mgr = host_.Manager();
  if (!mgr) return writeError(w, 502, "Failed to remove extra port.");
  api::FarwireExtraPort port;
  port.id = std::string(base::TrimSpace(req.Param("pid")));
  if (port.id.size() > kMaxPortIDBytes) return writeError(w, 400, "Invalid extra port.");
  // The relays are found by id; naming both protocols reaches whichever of them run.
  port.protocol = "both";
  auto change =
      host_.TunnelRegistry()->RemoveExtraPortForServer(w.Ctx(), host_.Client(), caller.id, port);
  if (!change.ok) {
    if (change.message == "Invalid extra port.") return writeError(w, 400, change.message);
    bool needs_tunnel =
        !change.needs_reconnect && change.message == "Enable farwire for this server first.";
    return writeJSON(w, extraPortFailureStatus(change.needs_reconnect, needs_tunnel),
                     {{"error", change.message}, {"needsReconnect", change.needs_reconnect}});
  }
  writeJSON(w, 200, {{"ok", true}});
}

}  // namespace kv::webpanel::detail
