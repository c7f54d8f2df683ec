// The server list, one server's detail, claiming an account entry for this PC, and the small
// per-server rules the rest of the panel shares.
#include <algorithm>
#include <regex>

#include "base/strings.h"
#include "install/steam.h"
#include "local/server_settings.h"
#include "netdiag/lan.h"
#include "webpanel/detail/panel.h"
#include "webpanel/service.h"

namespace kv::webpanel {

namespace {

using detail::writeError;
using detail::writeJSON;

// "2025-03-01 14:05:09" reads "2025-03-01 14:05" in the list.
std::string withoutSeconds(const std::string& text) {
  static const std::regex kClock(R"((\d{1,2}:\d{2}):\d{2})");
  return std::regex_replace(text, kClock, "$1");
}

// Games whose configuration the panel can edit.
bool hasConfigEditor(const std::string& slug) {
  static const char* const kGames[] = {"cs2",      "cs16",      "redm",
                                       "fivem",    "hytale",    "palworld",
                                       "terraria", "minecraft", "minecraft_bedrock"};
  return std::any_of(std::begin(kGames), std::end(kGames),
                     [&](const char* g) { return slug == g; });
}

base::OrderedJson nullable(const std::optional<long long>& v) {
  return v ? base::OrderedJson(*v) : base::OrderedJson(nullptr);
}

}  // namespace

bool Service::isRunning(std::int64_t id) const {
  if (!mgr_ || id <= 0) return false;
  auto p = mgr_->Get(id);
  return p && p->IsRunning();
}

std::optional<long long> Service::uptimeSeconds(std::int64_t id) const {
  if (!mgr_ || id <= 0) return std::nullopt;
  auto p = mgr_->Get(id);
  if (!p) return std::nullopt;
  long long up = p->UptimeSeconds();
  if (up < 0) return std::nullopt;
  return up;
}

void Service::rememberGameTunnelAddress(std::int64_t id, const std::string& address) {
  std::lock_guard lk(mu_);
  if (address.empty()) {
    game_tunnel_addresses_.erase(id);
  } else {
    game_tunnel_addresses_[id] = address;
  }
}

bool Service::hasFarwireTunnel(const std::string& key) const {
  return mgr_ && mgr_->HasFarwireTunnel(key);
}

api::Server Service::reconcileServerPort(api::Server s) {
  std::int64_t id = s.id.Int();
  if (id <= 0) return s;
  int configured =
      local::ConfiguredServerPort(id, s.path, s.game_slug, static_cast<int>(s.port.Int()));
  if (configured < 1 || configured > 65535 || configured == s.port.Int()) return s;
  s.port = configured;
  {
    std::lock_guard lk(mu_);
    if (auto it = catalog_.find(id); it != catalog_.end()) it->second = s;
  }
  if (client_) {
    spawn([client = client_, id, configured](const Context& ctx) {
      (void)client->UpdateServer(ctx, id, base::Json{{"port", configured}});
    });
  }
  return s;
}

void Service::handleServers(net::Request& req, net::ResponseWriter& w) {
  auto session = resolveSession(req);
  if (!session) return writeError(w, 401, "Not authenticated.");
  if (!refreshCatalogContext(w.Ctx())) {
    return writeError(w, 502, "Couldn't load the account server list. Please retry.");
  }
  std::vector<api::Server> list;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : catalog_) list.push_back(s);
  }
  std::sort(list.begin(), list.end(),
            [](const api::Server& a, const api::Server& b) { return a.id.Int() < b.id.Int(); });

  base::OrderedJson rows = base::OrderedJson::array();
  for (const auto& s : list) {
    std::int64_t id = s.id.Int();
    bool elsewhere = isOnAnotherDevice(s);
    if (elsewhere && !session->is_owner) continue;
    auto perms = resolvePermsContext(Context::Background(), &*session, id);
    if (!perms.Any()) continue;
    base::OrderedJson row = base::OrderedJson::object();
    row["id"] = id;
    row["name"] = s.name;
    row["game"] = s.game_name;
    row["gameSlug"] = s.game_slug;
    row["gameIcon"] = s.game_icon;
    row["isSteam"] = install::IsSteamGame(s.game_slug);
    row["gameCover"] = s.game_cover;
    row["gameBanner"] = s.game_banner;
    row["port"] = s.port.Int();
    row["gameProtocol"] = s.game_protocol;
    row["version"] = s.game_version;
    row["serverType"] = s.server_type;
    row["createdAt"] = withoutSeconds(s.created_at);
    row["path"] = perms.owner ? base::OrderedJson(s.path) : base::OrderedJson(nullptr);
    if (elsewhere) {
      row["running"] = base::EqualFold(s.status, "online") || base::EqualFold(s.status, "running");
      row["uptimeSeconds"] = nullptr;
      row["hasSession"] = false;
    } else {
      row["running"] = isRunning(id);
      row["uptimeSeconds"] = nullable(uptimeSeconds(id));
      row["hasSession"] = mgr_ && mgr_->Get(id) != nullptr;
    }
    row["onAnotherDevice"] = perms.owner && elsewhere;
    row["canClaim"] = perms.owner && elsewhere && detail::serverFolderExists(s.path);
    row["deviceId"] = s.device_id;
    row["deviceName"] = perms.owner ? s.device_name : "";
    row["perms"] = perms.ToJson();
    rows.push_back(std::move(row));
  }
  writeJSON(w, 200, {{"servers", std::move(rows)}});
}

void Service::handleDetail(net::Request& req, net::ResponseWriter& w) {
  auto access = authorize(req, w);
  if (!access) return;
  auto found = serverByID(access->id);
  if (!found) return writeError(w, 404, "Server not found in this account.");
  api::Server s = reconcileServerPort(std::move(*found));
  std::int64_t id = access->id;
  std::int64_t port = s.port.Int();
  const bool owner = access->perms.owner;

  base::OrderedJson local_ip = nullptr;
  if (owner) {
    if (std::string lan = netdiag::LanIPv4(); !lan.empty()) {
      local_ip = port >= 1 ? lan + ":" + std::to_string(port) : lan;
    }
  }
  std::string detected, tunnel_address;
  {
    std::lock_guard lk(mu_);
    detected = public_ip_value_;
    if (auto it = game_tunnel_addresses_.find(id); it != game_tunnel_addresses_.end()) {
      tunnel_address = it->second;
    }
  }
  std::string address;
  bool via_tunnel = false;
  if (mgr_ && hasFarwireTunnel("server:" + std::to_string(id)) && !tunnel_address.empty()) {
    address = tunnel_address;
    via_tunnel = true;
  } else {
    address = detail::publicServerAddress(s.public_ip, detected, port);
  }
  base::OrderedJson public_ip = nullptr;
  if (owner) {
    if (!base::TrimSpace(s.public_ip).empty()) {
      public_ip = s.public_ip;
    } else if (!base::TrimSpace(detected).empty()) {
      public_ip = detected;
    }
  }

  base::OrderedJson out = base::OrderedJson::object();
  out["id"] = id;
  out["name"] = s.name;
  out["game"] = s.game_name;
  out["gameSlug"] = s.game_slug;
  out["gameIcon"] = s.game_icon;
  out["gameCover"] = s.game_cover;
  out["gameBanner"] = s.game_banner;
  out["gameVersion"] = s.game_version;
  out["serverType"] = s.server_type;
  out["cover"] = coverURL(id);
  out["running"] = isRunning(id);
  out["uptimeSeconds"] = nullable(uptimeSeconds(id));
  out["session"] = mgr_ && mgr_->Get(id) != nullptr;
  out["publicIp"] = public_ip;
  out["hidePublicIp"] = generalBoolean(access->session, "hide_public_ip");
  out["address"] = address;
  out["addressIsTunnel"] = via_tunnel;
  out["localIp"] = local_ip;
  out["port"] = port;
  out["config"] = hasConfigEditor(s.game_slug);
  out["perms"] = access->perms.ToJson();
  writeJSON(w, 200, out);
}

void Service::handleClaimServer(net::Request& req, net::ResponseWriter& w) {
  auto access = authorizeAccountServer(req, w);
  if (!access) return;
  if (!access->perms.owner) return writeError(w, 403, "Owner only.");
  auto s = serverByID(access->id);
  if (!s) return writeError(w, 400, "Server is not available on this machine.");
  std::string device = client_ ? client_->DeviceID() : std::string();
  if (device.empty()) return writeError(w, 409, "This device isn't registered yet.");
  if (!detail::serverFolderExists(s->path)) {
    return writeError(w, 409,
                      "This server's folder isn't on this machine. Claim it from the Kestrova "
                      "app, where you can point at where the files actually are.");
  }
  std::string name(base::TrimSpace(detail::bodyText(detail::lenientBody(req), "name")));
  base::Json fields = {{"device_id", device}, {"path", s->path}};
  if (!name.empty()) fields["name"] = name;
  auto reply = client_->ClaimServer(w.Ctx(), access->id, fields);
  if (!reply || !reply->success) {
    std::string text;
    if (reply && !reply->error.empty()) text = reply->error;
    if (text.empty() && !reply) text = reply.error().What();
    if (text.empty()) text = "Couldn't move the server to this device.";
    return writeError(w, 502, text);
  }
  {
    std::lock_guard lk(mu_);
    s->device_id = device;
    if (!name.empty()) s->name = name;
    catalog_[access->id] = *s;
  }
  detail::writeOK(w);
}

}  // namespace kv::webpanel
