// The configuration editor: the game files of a server that the owner may edit, read into
// typed fields and saved back line by line; a saved game port also goes to the account.
#include "webpanel/detail/config.h"

#include <climits>
#include <string>

#include "base/strings.h"
#include "gameconfig/gameconfig.h"
#include "local/fx.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

// The FXServer settings are keyed by the runtime's narrower id; an id beyond it has none.

bool fxServer(const api::Server& s) {
  return local::IsFXServerGame(base::ToLower(base::TrimSpace(s.game_slug)));
}

// The submitted values; entries that are not text are not values of any field.
gameconfig::Values submittedValues(const base::OrderedJson& body) {
  gameconfig::Values out;
  auto it = body.find("values");
  if (it == body.end() || !it->is_object()) return out;
  for (const auto& [key, value] : it->items()) {
    if (value.is_string()) out[key] = value.get<std::string>();
  }
  return out;
}

}  // namespace

ConfigRoutes::ConfigRoutes(host::Host& host) : host_(host) {}

void ConfigRoutes::Register(RouteTable& t) {
  t.Add("GET /api/server/{id}/config", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleConfigGet(req, w, caller); });
  t.Add("POST /api/server/{id}/config/save", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleConfigSave(req, w, caller); });
  t.Add("POST /api/server/{id}/config/txadmin", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleConfigTxAdmin(req, w, caller); });
}

void ConfigRoutes::handleConfigGet(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  auto server = host_.ServerByID(caller.id);
  if (!server) return writeJSON(w, 200, {{"sources", base::OrderedJson::array()}});
  base::OrderedJson sources = base::OrderedJson::array();
  for (const auto& source :
       gameconfig::ConfigSources(*host_.Store(), caller.id, server->game_slug, server->path)) {
    sources.push_back(gameconfig::SourceJson(source, gameconfig::LoadValues(source)));
  }
  base::OrderedJson txadmin = nullptr;
  if (fxServer(*server)) txadmin = {{"enabled", local::TxAdminEnabled(*host_.Store(), caller.id)}};
  writeJSON(w, 200, {{"sources", std::move(sources)}, {"txadmin", std::move(txadmin)}});
}

void ConfigRoutes::handleConfigSave(net::Request& req, net::ResponseWriter& w,
                                    const Caller& caller) {
  base::OrderedJson body = lenientBody(req);
  std::string source_id;
  if (auto it = body.find("sourceId"); it != body.end() && it->is_string()) {
    source_id = it->get<std::string>();
  }
  gameconfig::Values values = submittedValues(body);

  auto server = host_.ServerByID(caller.id);
  if (!server) return writeError(w, 404, "Server not found.");
  auto sources =
      gameconfig::ConfigSources(*host_.Store(), caller.id, server->game_slug, server->path);
  const gameconfig::CfgSource* source = nullptr;
  for (const auto& s : sources) {
    if (s.ID == source_id) {
      source = &s;
      break;
    }
  }
  if (source == nullptr) return writeError(w, 404, "Config source not found.");

  if (auto st = gameconfig::SaveSource(server->game_slug, *source, values); !st) {
    int status = Is(st.error(), gameconfig::ErrInvalidValue) ? 400 : 500;
    return writeError(w, status, st.error().What());
  }

  api::Server record = host_.ReconcileServerPort(*server);
  if (auto port = gameconfig::SubmittedServerPort(*source, values);
      port && *port != record.port.Int()) {
    if (host_.ServerByID(caller.id)) {
      record.port = *port;
      host_.StoreServer(record);
    }
    if (auto client = host_.Client()) {
      std::int64_t id = caller.id;
      int p = *port;
      tasks_.Spawn([client, id, p](const Context& ctx) {
        (void)client->UpdateServer(ctx, id, base::Json{{"port", p}});
      });
    }
  }
  writeOK(w);
}

void ConfigRoutes::handleConfigTxAdmin(net::Request& req, net::ResponseWriter& w,
                                       const Caller& caller) {
  base::OrderedJson body = lenientBody(req);
  bool enabled = false;
  if (auto it = body.find("enabled"); it != body.end() && it->is_boolean()) {
    enabled = it->get<bool>();
  }
  auto server = host_.ServerByID(caller.id);
  if (!server || !fxServer(*server)) {
    return writeError(w, 400, "txAdmin is only available for FiveM/RedM servers.");
  }
  if (auto st = local::SetTxAdminEnabled(*host_.Store(), caller.id, enabled); !st) {
    return writeError(w, 500, st.error().What());
  }
  writeJSON(w, 200, {{"ok", true}, {"enabled", enabled}});
}

}  // namespace kv::webpanel::detail
