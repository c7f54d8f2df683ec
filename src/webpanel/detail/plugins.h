// A server's plugins and mods in the browser: the registered add-ons and the jars on disk, the
// update check with its notice switch, applying an update, catalogue search with paging, a forum
// entry's text, install and uninstall. Every route needs the plugins permission on the server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/json.h"
#include "catalogue/catalogue.h"
#include "catalogue/updates.h"
#include "host/host.h"
#include "net/http_server.h"
#include "webpanel/detail/gate.h"

namespace kv::webpanel::detail {

class RouteTable;

inline constexpr const char* kNoPluginPermission = "No plugin permission.";

// The search's paging from the query values: the page size held to 1..50 (20 when unreadable)
// and the offset, from "offset" when above 0, else from "page" times the page size.
struct PluginPaging {
  int limit = 20;
  int offset = 0;
};
PluginPaging pluginPaging(std::string_view limit, std::string_view offset, std::string_view page);

// The notice switch of a server's update list: the stored "true" or "false", else on unless a
// registered add-on is a modpack.
bool notifyEnabled(std::string_view stored, bool has_modpack);

// The account's installed-plugin records as the update checker reads them.
std::vector<catalogue::RegisteredAddon> registeredAddons(
    const std::vector<api::InstalledPluginInfo>& plugins);

class PluginRoutes {
 public:
  PluginRoutes(host::Host& host, std::shared_ptr<const catalogue::Catalogue> catalogue);
  void Register(RouteTable& t);

 private:
  // The caller's server as this PC keeps it; without it the reply is written.
  std::optional<api::Server> pluginServer(const Caller& caller, net::ResponseWriter& w);

  void handlePluginsList(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleModsOnDisk(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handlePluginUpdates(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handlePluginNotifyToggle(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handlePluginApplyUpdate(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handlePluginSearch(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handlePluginExcerpt(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handlePluginDetails(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handlePluginInstall(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handlePluginUninstall(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  // The search result a key names, only for the server the key was made for.
  std::optional<catalogue::CatalogueItem> cachedItem(std::int64_t server_id,
                                                     const std::string& key);

  host::Host& host_;
  const std::shared_ptr<const catalogue::Catalogue> catalogue_;
  catalogue::UpdateChecker updates_;
  std::mutex cache_mu_;  // guards search_cache_
  // Every search result by "<server id>:<source>:<external id>", for install and details.
  std::map<std::string, catalogue::CatalogueItem> search_cache_;
};

}  // namespace kv::webpanel::detail
