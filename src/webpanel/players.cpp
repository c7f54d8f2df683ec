// The live player list of a server: the count and, where the protocol names them, the
// players with their operator mark.
#include "webpanel/detail/players.h"

#include "games/catalogue.h"
#include "query/players.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

PlayerRoutes::PlayerRoutes(host::Host& host) : host_(host) {}

void PlayerRoutes::Register(RouteTable& t) {
  t.Add("GET /api/server/{id}/players", RouteGate::Server(),
        [this](auto& req, auto& w, auto& caller) { handlePlayers(req, w, caller); });
}

void PlayerRoutes::handlePlayers(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  auto server = host_.ServerByID(caller.id);
  if (!server || !query::SupportsPlayerQuery(server->game_slug)) {
    return writeJSON(w, 200, {{"supported", false}});
  }
  const std::string& slug = server->game_slug;
  auto list = query::QueryPlayers(w.Ctx(), slug, server->port.Int());
  if (!list) {
    return writeJSON(w, 200,
                     {{"supported", true},
                      {"reachable", false},
                      {"game", slug},
                      {"online", 0},
                      {"max", 0},
                      {"players", base::OrderedJson::array()}});
  }
  std::set<query::Uuid> ops;
  if (games::IsMinecraftJava(slug)) ops = query::ReadOppedIDs(server->path);
  base::OrderedJson players = base::OrderedJson::array();
  for (const auto& p : list->players) {
    auto uuid = query::ParseUuid(p.id);
    bool op = uuid && *uuid != query::Uuid{} && ops.contains(*uuid);
    base::OrderedJson row{{"name", p.name}, {"id", p.id}};
    row["ping"] = p.ping ? base::OrderedJson(*p.ping) : base::OrderedJson(nullptr);
    row["serverId"] = p.server_id ? base::OrderedJson(*p.server_id) : base::OrderedJson(nullptr);
    row["identifiers"] =
        p.identifiers ? base::OrderedJson(*p.identifiers) : base::OrderedJson(nullptr);
    row["op"] = op;
    players.push_back(std::move(row));
  }
  writeJSON(w, 200,
            {{"supported", true},
             {"reachable", true},
             {"game", slug},
             {"online", list->online},
             {"max", list->max},
             {"partial", list->partial},
             {"canCommand", caller.perms.command},
             {"players", std::move(players)}});
}

}  // namespace kv::webpanel::detail
