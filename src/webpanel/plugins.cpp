// A server's installed add-ons, its jars on disk and their updates.
#include "webpanel/detail/plugins.h"

#include <fmt/format.h>

#include <algorithm>

#include "api/client.h"
#include "base/strings.h"
#include "install/addons.h"
#include "install/forge.h"
#include "mysql/sql.h"
#include "session/store.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr const char* kNotHere = "Server is not available on this machine.";
constexpr const char* kNoCachedReport =
    "Open the installed list again so the update check can run first.";
constexpr const char* kNoUpdateWaiting = "That item has no update waiting.";

std::string notifyKey(std::int64_t id) { return fmt::format("plugin_update_notify_{}", id); }

}  // namespace

PluginPaging pluginPaging(std::string_view limit, std::string_view offset, std::string_view page) {
  PluginPaging p;
  p.limit = static_cast<int>(std::clamp<std::int64_t>(mysql::atoiDefault(limit, 20), 1, 50));
  std::int64_t off = mysql::atoiDefault(offset, 0);
  if (off < 1) {
    // A page number far out of range must not overflow the offset.
    off = std::clamp<std::int64_t>(mysql::atoiDefault(page, 0), -1, 1'000'000) * p.limit;
  }
  p.offset = static_cast<int>(std::clamp<std::int64_t>(off, 0, 50'000'000));
  return p;
}

bool notifyEnabled(std::string_view stored, bool has_modpack) {
  if (stored == "true") return true;
  if (stored == "false") return false;
  return !has_modpack;
}

std::vector<catalogue::RegisteredAddon> registeredAddons(
    const std::vector<api::InstalledPluginInfo>& plugins) {
  std::vector<catalogue::RegisteredAddon> out;
  for (const auto& p : plugins) {
    out.push_back({.id = p.id.Int(),
                   .source = p.source,
                   .external_id = p.external_id,
                   .slug = p.slug,
                   .name = p.name,
                   .version = p.version,
                   .file_path = p.file_path,
                   .plugin_type = p.plugin_type,
                   .icon_url = p.icon_url});
  }
  return out;
}

PluginRoutes::PluginRoutes(host::Host& host, std::shared_ptr<const catalogue::Catalogue> catalogue)
    : host_(host),
      catalogue_(catalogue ? std::move(catalogue) : std::make_shared<catalogue::Catalogue>()),
      updates_(catalogue_) {}

void PluginRoutes::Register(RouteTable& t) {
  const RouteGate gate = RouteGate::Server(&host::PanelPerms::plugins, kNoPluginPermission);
  t.Add("GET /api/server/{id}/plugins", gate,
        [this](auto& req, auto& w, auto& caller) { handlePluginsList(req, w, caller); });
  t.Add("GET /api/server/{id}/plugins/mods", gate,
        [this](auto& req, auto& w, auto& caller) { handleModsOnDisk(req, w, caller); });
  t.Add("GET /api/server/{id}/plugins/updates", gate,
        [this](auto& req, auto& w, auto& caller) { handlePluginUpdates(req, w, caller); });
  t.Add("POST /api/server/{id}/plugins/notify", gate,
        [this](auto& req, auto& w, auto& caller) { handlePluginNotifyToggle(req, w, caller); });
  t.Add("POST /api/server/{id}/plugins/apply-update", gate,
        [this](auto& req, auto& w, auto& caller) { handlePluginApplyUpdate(req, w, caller); });
  t.Add("GET /api/server/{id}/plugins/search", gate,
        [this](auto& req, auto& w, auto& caller) { handlePluginSearch(req, w, caller); });
  t.Add("GET /api/server/{id}/plugins/excerpt", gate,
        [this](auto& req, auto& w, auto& caller) { handlePluginExcerpt(req, w, caller); });
  t.Add("GET /api/server/{id}/plugins/details", gate,
        [this](auto& req, auto& w, auto& caller) { handlePluginDetails(req, w, caller); });
  t.Add("POST /api/server/{id}/plugins/install", gate,
        [this](auto& req, auto& w, auto& caller) { handlePluginInstall(req, w, caller); });
  t.Add("POST /api/server/{id}/plugins/{pid}/uninstall", gate,
        [this](auto& req, auto& w, auto& caller) { handlePluginUninstall(req, w, caller); });
}

std::optional<api::Server> PluginRoutes::pluginServer(const Caller& caller,
                                                      net::ResponseWriter& w) {
  auto server = host_.ServerByID(caller.id);
  if (!server) {
    writeError(w, 400, kNotHere);
    return std::nullopt;
  }
  return server;
}

void PluginRoutes::handlePluginsList(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  base::OrderedJson list = base::OrderedJson::array();
  if (const auto& client = host_.Client()) {
    auto r = client->GetInstalledPlugins(w.ServerCtx(), caller.id);
    if (r && r->OK()) {
      for (const auto& p : r->plugins) {
        list.push_back({{"id", p.id.Int()},
                        {"name", p.name},
                        {"version", p.version},
                        {"type", p.plugin_type},
                        {"source", p.source},
                        {"icon", p.icon_url},
                        {"installed", p.installed_at}});
      }
    }
  }
  writeJSON(w, 200, {{"plugins", std::move(list)}});
}

void PluginRoutes::handleModsOnDisk(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  auto server = pluginServer(caller, w);
  if (!server) return;
  const api::Server& s = *server;
  base::OrderedJson mods = base::OrderedJson::array();
  if (!base::TrimSpace(s.path).empty()) {
    for (const auto& m : install::ScanAddons(s.path, s.server_type)) {
      mods.push_back({{"fileName", m.file_name},
                      {"name", m.name},
                      {"version", m.version},
                      {"modId", m.mod_id},
                      {"size", m.size}});
    }
  }
  writeJSON(w, 200, {{"kind", install::AddonFolderFor(s.server_type)}, {"mods", std::move(mods)}});
}

void PluginRoutes::handlePluginUpdates(net::Request&, net::ResponseWriter& w,
                                       const Caller& caller) {
  auto server = pluginServer(caller, w);
  if (!server) return;
  const api::Server& s = *server;
  if (catalogue::LoaderOf(s.server_type).empty()) {
    writeJSON(w, 200, {{"supported", false}, {"updates", base::OrderedJson::array()}});
    return;
  }
  std::vector<catalogue::RegisteredAddon> addons;
  if (const auto& client = host_.Client()) {
    auto r = client->GetInstalledPlugins(w.Ctx(), caller.id);
    if (r && r->OK()) addons = registeredAddons(r->plugins);
  }
  std::string mc = s.game_version;
  if (base::EqualFold(s.server_type, "neoforge") && !mc.empty()) {
    mc = install::NeoForgeMcVersion(mc);
  }
  auto report = updates_.Check(w.Ctx(), caller.id, s.path, s.server_type, mc, addons);
  if (!report) return writeError(w, 500, browserErrorText(report.error().What(), s.path));
  const bool has_modpack =
      std::any_of(addons.begin(), addons.end(), [](const auto& a) { return a.IsModpack(); });
  auto stored = host_.Store()->GetPref(notifyKey(caller.id), "");
  base::OrderedJson rows = base::OrderedJson::array();
  for (const auto& u : report->items) {
    rows.push_back({{"key", u.key},
                    {"name", u.name},
                    {"fileName", u.file_name},
                    {"registrationId", u.registration_id},
                    {"installedVersion", u.installed_version},
                    {"latestVersion", u.latest_version},
                    {"hasUpdate", u.has_update},
                    {"matched", u.matched},
                    {"projectUrl", u.project_url},
                    {"icon", u.icon_url},
                    {"note", u.note},
                    {"fileMissing", u.file_missing}});
  }
  base::OrderedJson out = {
      {"supported", true},
      {"notify", notifyEnabled(stored ? *stored : "", has_modpack)},
      {"updateCount", report->UpdateCount()},
      {"unmatched", report->UnmatchedCount()},
      {"updates", std::move(rows)},
  };
  // Without a CurseForge key only Modrinth was asked; the list says so.
  if (!report->notice.empty()) out["notice"] = report->notice;
  writeJSON(w, 200, out);
}

void PluginRoutes::handlePluginNotifyToggle(net::Request& req, net::ResponseWriter& w,
                                            const Caller& caller) {
  const bool enabled = bodyBool(lenientBody(req), "enabled");
  // A switch the browser shows as set must be the one kept.
  if (auto st = host_.Store()->SetPrefs({{notifyKey(caller.id), enabled ? "true" : "false"}});
      !st) {
    return writeError(w, 500, "The setting could not be saved.");
  }
  writeJSON(w, 200, {{"ok", true}, {"notify", enabled}});
}

void PluginRoutes::handlePluginApplyUpdate(net::Request& req, net::ResponseWriter& w,
                                           const Caller& caller) {
  auto server = pluginServer(caller, w);
  if (!server) return;
  const std::string key = bodyText(lenientBody(req), "key");
  auto report = updates_.Cached(caller.id);
  if (!report) return writeError(w, 409, kNoCachedReport);
  auto row = std::find_if(report->items.begin(), report->items.end(),
                          [&](const catalogue::AddonUpdate& u) { return u.key == key; });
  if (row == report->items.end() || !row->has_update) {
    return writeError(w, 400, kNoUpdateWaiting);
  }
  const api::Server& s = *server;
  auto applied = updates_.Apply(w.Ctx(), s.path, s.server_type, nullptr, *row);
  if (!applied.ok) {
    return writeError(w, 400,
                      applied.message.empty() ? "Update failed."
                                              : browserErrorText(applied.message, s.path));
  }
  if (row->registration_id > 0) {
    if (const auto& client = host_.Client()) {
      (void)client->UpdateInstalledPlugin(
          w.Ctx(), row->registration_id,
          base::Json{{"version", applied.version}, {"file_path", applied.file_path}});
    }
  }
  updates_.Invalidate(caller.id);
  writeOK(w);
}

}  // namespace kv::webpanel::detail
