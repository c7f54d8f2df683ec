// Completion of item arguments from a Hytale server's own asset archive.
#include "webpanel/detail/command_items.h"

#include "base/strings.h"
#include "games/catalogue.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr size_t kMaxItems = 8;

void unsupported(net::ResponseWriter& w) {
  writeJSON(w, 200, {{"supported", false}, {"items", base::OrderedJson::array()}});
}

}  // namespace

CommandItemRoutes::CommandItemRoutes(host::Host& host) : host_(host) {}

void CommandItemRoutes::Register(RouteTable& t) {
  t.Add("GET /api/server/{id}/command-items",
        RouteGate::Server(&host::PanelPerms::command, "Command permission required."),
        [this](auto& req, auto& w, auto& caller) { handleCommandItems(req, w, caller); });
}

void CommandItemRoutes::handleCommandItems(net::Request& req, net::ResponseWriter& w,
                                           const Caller& caller) {
  auto server = host_.ServerByID(caller.id);
  const games::Game* game =
      server ? games::Find(server->game_slug) : nullptr;
  if (game == nullptr || !game->item_list) return unsupported(w);
  std::string archive = gameconfig::findHytaleAssets(server->path);
  if (archive.empty()) return unsupported(w);
  auto all = cache_.Load(archive);
  auto chosen = gameconfig::queryHytaleItems(*all, req.Query("q"), kMaxItems);
  auto icons = gameconfig::readHytaleIcons(archive, chosen);
  base::OrderedJson items = base::OrderedJson::array();
  for (const auto& item : chosen) {
    base::OrderedJson icon = nullptr;
    if (!item.icon_entry.empty()) {
      if (auto it = icons.find(gameconfig::normalizeZipPath(item.icon_entry)); it != icons.end()) {
        icon = gameconfig::iconDataURL(item.icon_entry, it->second);
      }
    }
    items.push_back({{"id", item.id}, {"label", item.label}, {"icon", std::move(icon)}});
  }
  writeJSON(w, 200, {{"supported", true}, {"items", std::move(items)}});
}

}  // namespace kv::webpanel::detail
