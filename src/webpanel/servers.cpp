// The server list, one server's detail and claiming an account entry for this PC.
#include "host/servers.h"

#include <algorithm>
#include <regex>

#include "base/strings.h"
#include "games/catalogue.h"
#include "install/steam.h"
#include "local/server_settings.h"
#include "webpanel/detail/general_settings.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

// "2025-03-01 14:05:09" reads "2025-03-01 14:05" in the list.
std::string withoutSeconds(const std::string& text) {
  static const std::regex kClock(R"((\d{1,2}:\d{2}):\d{2})");
  return std::regex_replace(text, kClock, "$1");
}

// Games whose configuration the panel can edit.
bool hasConfigEditor(const std::string& slug) {
  const games::Game* g = games::Find(slug);
  return g != nullptr && g->config_editor;
}

base::OrderedJson nullable(const std::optional<long long>& v) {
  return v ? base::OrderedJson(*v) : base::OrderedJson(nullptr);
}

}  // namespace

ServerRoutes::ServerRoutes(host::Host& host) : host_(host) {}

void ServerRoutes::Register(RouteTable& t) {
  t.Add("GET /api/servers", RouteGate::SignedIn(),
        [this](auto& req, auto& w, auto& caller) { handleServers(req, w, caller); });
  t.Add("GET /api/server/{id}", RouteGate::Server(),
        [this](auto& req, auto& w, auto& caller) { handleDetail(req, w, caller); });
  t.Add("POST /api/server/{id}/claim", RouteGate::AccountServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleClaimServer(req, w, caller); });
}

std::string ServerRoutes::coverURL(std::int64_t id) const { return detail::coverURL(id); }

void ServerRoutes::handleServers(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  auto list = host_.Catalogue(w.Ctx());
  if (!list) return writeError(w, 502, "Couldn't load the account server list. Please retry.");

  base::OrderedJson rows = base::OrderedJson::array();
  for (const auto& s : *list) {
    std::int64_t id = s.id.Int();
    bool elsewhere = host_.IsOnAnotherDevice(s);
    if (elsewhere && !caller.session.is_owner) continue;
    auto perms = host_.ResolvePermsContext(w.Ctx(), &caller.session, id);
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
      row["running"] = host_.IsRunning(id);
      row["uptimeSeconds"] = nullable(host_.UptimeSeconds(id));
      row["hasSession"] = host_.HasSession(id);
    }
    row["onAnotherDevice"] = perms.owner && elsewhere;
    row["canClaim"] = perms.owner && elsewhere && host::ServerFolderExists(s.path);
    row["deviceId"] = s.device_id;
    row["deviceName"] = perms.owner ? s.device_name : "";
    row["perms"] = perms.ToJson();
    rows.push_back(std::move(row));
  }
  writeJSON(w, 200, {{"servers", std::move(rows)}});
}

void ServerRoutes::handleDetail(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  auto found = host_.ServerByID(caller.id);
  if (!found) return writeError(w, 404, "Server not found in this account.");
  api::Server s = host_.ReconcileServerPort(std::move(*found));
  std::int64_t id = caller.id;
  std::int64_t port = s.port.Int();
  const bool owner = caller.perms.owner;

  base::OrderedJson local_ip = nullptr;
  if (owner) {
    if (std::string lan = host_.LanIPv4(); !lan.empty()) {
      local_ip = port >= 1 ? lan + ":" + std::to_string(port) : lan;
    }
  }
  std::string detected = host_.Reachability().PublicIP();
  std::string tunnel_address = host_.Reachability().GameTunnelAddress(id);
  std::string address;
  bool via_tunnel = false;
  const auto& mgr = host_.Manager();
  if (mgr && host_.TunnelRegistry()->HasFarwireTunnel("server:" + std::to_string(id)) &&
      !tunnel_address.empty()) {
    address = tunnel_address;
    via_tunnel = true;
  } else {
    address = publicServerAddress(s.public_ip, detected, port);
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
  // What the page offers follows from these, never from the slug.
  const games::Game* row = games::Find(s.game_slug);
  out["isDiscordBot"] = games::IsDiscordBot(s.game_slug);
  out["isMinecraftJava"] = games::IsMinecraftJava(s.game_slug);
  out["palworldTools"] = row != nullptr && row->palworld_tools;
  out["forumPlugins"] = games::PluginsOf(s.game_slug) == games::Plugins::kCfx;
  out["palette"] = std::string(games::CommandPaletteOf(s.game_slug));
  out["stopGraceMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                           games::StartRulesOf(s.game_slug).stop_grace)
                           .count();
  out["gameIcon"] = s.game_icon;
  out["gameCover"] = s.game_cover;
  out["gameBanner"] = s.game_banner;
  out["gameVersion"] = s.game_version;
  out["serverType"] = s.server_type;
  out["cover"] = coverURL(id);
  out["running"] = host_.IsRunning(id);
  out["uptimeSeconds"] = nullable(host_.UptimeSeconds(id));
  out["session"] = host_.HasSession(id);
  out["publicIp"] = public_ip;
  out["hidePublicIp"] = generalBoolean(*host_.Store(), caller.session, "hide_public_ip");
  out["address"] = address;
  out["addressIsTunnel"] = via_tunnel;
  out["localIp"] = local_ip;
  out["port"] = port;
  out["config"] = hasConfigEditor(s.game_slug);
  out["perms"] = caller.perms.ToJson();
  writeJSON(w, 200, out);
}

void ServerRoutes::handleClaimServer(net::Request& req, net::ResponseWriter& w,
                                     const Caller& caller) {
  auto s = host_.ServerByID(caller.id);
  if (!s) return writeError(w, 400, "Server is not available on this machine.");
  const auto& client = host_.Client();
  std::string device = client ? client->DeviceID() : std::string();
  if (device.empty()) return writeError(w, 409, "This device isn't registered yet.");
  if (!host::ServerFolderExists(s->path)) {
    return writeError(w, 409,
                      "This server's folder isn't on this machine. Claim it from the Kestrova "
                      "app, where you can point at where the files actually are.");
  }
  std::string name(base::TrimSpace(bodyText(lenientBody(req), "name")));
  base::Json fields = {{"device_id", device}, {"path", s->path}};
  if (!name.empty()) fields["name"] = name;
  auto reply = client->ClaimServer(w.Ctx(), caller.id, fields);
  if (!reply || !reply->success) {
    std::string text;
    if (reply && !reply->error.empty()) text = reply->error;
    if (text.empty() && !reply) text = reply.error().What();
    if (text.empty()) text = "Couldn't move the server to this device.";
    return writeError(w, 502, text);
  }
  s->device_id = device;
  if (!name.empty()) s->name = name;
  host_.StoreServer(*s);
  writeOK(w);
}

}  // namespace kv::webpanel::detail
