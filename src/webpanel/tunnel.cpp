// A server's Farwire tunnel from its settings page: its state, and the switch.
#include "webpanel/detail/tunnel.h"

#include <fmt/format.h>

#include "api/client.h"
#include "base/strings.h"
#include "local/fx.h"
#include "local/manager.h"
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

TunnelRoutes::TunnelRoutes(host::Host& host, SessionStore& sessions)
    : host_(host), sessions_(sessions) {}

void TunnelRoutes::Register(RouteTable& t) {
  t.Add("GET /api/server/{id}/integrations",
        [this](auto& req, auto& w) { handleIntegrations(req, w); });
  t.Add("POST /api/server/{id}/farwire",
        [this](auto& req, auto& w) { handleFarwireToggle(req, w); });
}

void TunnelRoutes::handleIntegrations(net::Request& req, net::ResponseWriter& w) {
  auto access = authorizeRequest(host_, sessions_, req, w);
  if (!access) return;
  if (!access->perms.owner) return writeError(w, 403, "Owner only.");
  const auto& client = host_.Client();
  const auto& mgr = host_.Manager();
  if (!client || !mgr) return writeError(w, 502, kStatusUnreadable);
  const std::int64_t id = access->id;
  auto status = client->FarwireStatus(w.Ctx());
  if (!status || !status->success || !status->connection_known) {
    return writeError(w, 502, kStatusUnreadable);
  }
  bool connected = status->connected;
  bool pending = jobs_->Contains(TunnelJobs::Key(client->Generation(), id));
  bool enabled = false, no_tunnel = false;
  std::string address;
  if (connected) {
    (void)mgr->VerifyStoredTunnel(w.Ctx(), client, id, std::chrono::milliseconds(0));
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
      mgr->SetFXTunnelAddress(id, address);
    }
  }
  writeJSON(w, 200,
            {{"farwireConnected", connected},
             {"farwireEnabled", enabled},
             {"farwirePending", pending},
             {"address", enabled ? address : std::string()}});
}

void TunnelRoutes::handleFarwireToggle(net::Request& req, net::ResponseWriter& w) {
  auto access = authorizeRequest(host_, sessions_, req, w);
  if (!access) return;
  if (!access->perms.owner) return writeError(w, 403, "Owner only.");
  const auto& client = host_.Client();
  const auto& mgr = host_.Manager();
  if (!client || !mgr) return writeError(w, 409, kNotConnected);
  const std::int64_t id = access->id;
  const std::uint64_t gen = client->Generation();
  const Context bg = Context::Background();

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
  mgr->StopFarwireTunnel(local::serverTunnelKey(id));
  host_.Reachability().RememberGameTunnelAddress(id, "");
  host_.Tunnels().ApplyFXProxyConfig(id, "", *server);
  writeJSON(w, 200, {{"enabled", false}});
}

}  // namespace kv::webpanel::detail
