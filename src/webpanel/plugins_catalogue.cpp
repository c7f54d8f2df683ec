// Catalogue search with paging, a forum entry's text, install and uninstall of one server's
// add-ons.
#include <fmt/format.h>

#include "api/client.h"
#include "base/strings.h"
#include "catalogue/record.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/plugins.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr const char* kUnknownItem = "Unknown item. Search again.";
constexpr const char* kNotOnServer = "That item is not installed on this server.";

std::string cacheKey(std::int64_t server_id, const catalogue::CatalogueItem& item) {
  return fmt::format("{}:{}:{}", server_id, item.source, item.external_id);
}

}  // namespace

std::optional<catalogue::CatalogueItem> PluginRoutes::cachedItem(std::int64_t server_id,
                                                                 const std::string& key) {
  // A key made for another server names nothing here.
  if (!key.starts_with(fmt::format("{}:", server_id))) return std::nullopt;
  std::lock_guard lk(cache_mu_);
  auto it = search_cache_.find(key);
  if (it == search_cache_.end()) return std::nullopt;
  return it->second;
}

void PluginRoutes::handlePluginSearch(net::Request& req, net::ResponseWriter& w,
                                      const Caller& caller) {
  auto server = pluginServer(caller, w);
  if (!server) return;
  const api::Server& s = *server;
  if (!catalogue::Supported(s)) {
    writeJSON(w, 200,
              {{"items", base::OrderedJson::array()},
               {"hasMore", false},
               {"notice", catalogue::UnsupportedMessage(s)}});
    return;
  }
  const auto paging = pluginPaging(req.Query("limit"), req.Query("offset"), req.Query("page"));
  auto page = catalogue_->SearchPaged(w.Ctx(), req.Query("q"), req.Query("filter"),
                                      req.Query("sort"), paging.offset, s, paging.limit);
  if (!page) return writeError(w, 500, page.error().What());
  base::OrderedJson items = base::OrderedJson::array();
  {
    std::lock_guard lk(cache_mu_);
    for (const auto& item : page->items) {
      const std::string key = cacheKey(caller.id, item);
      search_cache_[key] = item;
      items.push_back({{"key", key},
                       {"name", item.name},
                       {"author", item.author},
                       {"description", item.description},
                       {"icon", item.icon_url},
                       {"downloads", item.downloads},
                       {"contentType", item.content_type},
                       {"installable", item.Installable()},
                       {"reason", item.install_unavailable_reason},
                       {"paid", item.is_paid},
                       {"source", item.source},
                       {"slug", item.slug},
                       {"website", item.website_url}});
    }
  }
  writeJSON(w, 200,
            {{"items", std::move(items)}, {"hasMore", page->more}, {"notice", page->notice}});
}

void PluginRoutes::handlePluginExcerpt(net::Request& req, net::ResponseWriter& w,
                                       const Caller& caller) {
  auto item = cachedItem(caller.id, req.Query("key"));
  if (!item || !base::EqualFold(item->source, "cfxforum")) {
    return writeError(w, 404, "Search again.");
  }
  auto text = catalogue_->CfxTopicExcerpt(w.Ctx(), item->external_id);
  writeJSON(w, 200, {{"text", text ? *text : std::string()}});
}

void PluginRoutes::handlePluginDetails(net::Request& req, net::ResponseWriter& w,
                                       const Caller& caller) {
  auto item = cachedItem(caller.id, req.Query("key"));
  if (!item) return writeError(w, 404, kUnknownItem);
  if (base::EqualFold(item->source, "cfxforum") && !item->external_id.empty()) {
    // The forum's HTML comes reduced to a subset that is safe to show.
    auto html = catalogue_->CfxTopicCookedHTML(w.Ctx(), item->external_id);
    if (html && !base::TrimSpace(*html).empty()) {
      writeJSON(w, 200, {{"html", *html}});
      return;
    }
  }
  writeJSON(w, 200, {{"body", item->description}});
}

void PluginRoutes::handlePluginInstall(net::Request& req, net::ResponseWriter& w,
                                       const Caller& caller) {
  auto server = pluginServer(caller, w);
  if (!server) return;
  auto item = cachedItem(caller.id, bodyText(lenientBody(req), "key"));
  if (!item) return writeError(w, 400, kUnknownItem);
  // The download and the registration finish even when the browser goes away. One install per
  // server at a time, and an item installed already is installed again under its record.
  const Context& bg = w.ServerCtx();
  const auto& client = host_.Client();
  auto done = catalogue::InstallAndRecord(
      bg, client.get(), *server,
      {.source = item->source,
       .external_id = item->external_id,
       .slug = item->slug,
       .name = item->name,
       .icon_url = item->icon_url},
      [&](const Context& c) { return catalogue_->Install(c, *server, *item); },
      [&](const api::InstalledPluginInfo& old) { (void)catalogue_->Uninstall(*server, old); });
  if (!done) return writeError(w, 400, browserErrorText(done.error().What(), server->path));
  if (done->record_id == 0) return writeError(w, 502, "Installed but couldn't register.");
  // A fresh install changes what the update list shows.
  updates_.Invalidate(caller.id);
  writeOK(w);
}

void PluginRoutes::handlePluginUninstall(net::Request& req, net::ResponseWriter& w,
                                         const Caller& caller) {
  auto server = pluginServer(caller, w);
  if (!server) return;
  const std::int64_t pid = base::ParseInt(req.Param("pid")).value_or(0);
  const auto& client = host_.Client();
  if (!client) return writeError(w, 400, "Uninstall failed.");
  const Context& bg = w.ServerCtx();
  // Only a record of this server may go, and its files only from this server's folder.
  auto records = client->GetInstalledPlugins(bg, caller.id);
  if (!records) return writeError(w, 400, records.error().What());
  if (!records->OK()) return writeError(w, 400, records->ErrText());
  const api::InstalledPluginInfo* record = nullptr;
  for (const auto& p : records->plugins) {
    if (p.id.Int() == pid) record = &p;
  }
  if (record == nullptr) return writeError(w, 404, kNotOnServer);
  if (auto st = catalogue_->Uninstall(*server, *record); !st) {
    return writeError(w, 400, browserErrorText(st.error().What(), server->path));
  }
  auto r = client->UninstallPlugin(bg, pid);
  if (r && r->OK()) {
    updates_.Invalidate(caller.id);
    return writeOK(w);
  }
  std::string text;
  if (r && !r->error.empty()) text = r->error;
  if (text.empty() && !r) text = r.error().What();
  if (text.empty()) text = "Uninstall failed.";
  writeError(w, 400, text);
}

}  // namespace kv::webpanel::detail
