#include "catalogue/catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "base/strings.h"
#include "base/version.h"
#include "catalogue/detail/files.h"
#include "catalogue/detail/sources.h"
#include "games/catalogue.h"
#include "net/http_client.h"
#include "platform/confined.h"
#include "platform/paths.h"
#include "sources/cfxforum.h"
#include "sources/curseforge.h"
#include "sources/http.h"
#include "sources/modrinth.h"
#include "sources/umod.h"

namespace kv::catalogue {

using detail::Services;

struct Catalogue::Impl {
  explicit Impl(Settings s)
      : settings(std::move(s)),
        client(net::HttpClient::Options{.user_agent = fmt::format("kestrovago/{}", kVersion),
                                        .max_idle_per_host = 2}),
        http(client, {.user_agent = fmt::format("kestrovago/{}", kVersion),
                      .timeout = settings.request_timeout,
                      .max_download_bytes = settings.max_download_bytes,
                      .allow_loopback_http = settings.allow_loopback_http,
                      .sleep = settings.sleep}),
        modrinth(http,
                 {.api_url = settings.modrinth_api_url, .site_url = settings.modrinth_site_url}),
        umod(http, {.url = settings.umod_url}),
        forum(http,
              {.url = settings.cfx_forum_url, .clock = settings.clock, .sleep = settings.sleep}),
        curseforge(http, {.api_url = settings.curseforge_api_url,
                          .web_url = settings.curseforge_web_url,
                          .key = std::string(base::TrimSpace(settings.curseforge_api_key))}),
        services{settings, http, modrinth, umod, forum, curseforge} {}

  const Settings settings;
  const net::HttpClient client;
  const sources::Http http;
  const sources::Modrinth modrinth;
  const sources::UMod umod;
  sources::CfxForum forum;
  const sources::CurseForge curseforge;
  const Services services;
};

namespace detail {

archive::Limits Services::ExtractLimits() const {
  archive::Limits l;
  l.max_entries = settings.max_extract_entries;
  l.max_total_bytes = settings.max_extract_bytes;
  return l;
}

}  // namespace detail

namespace {

using Items = Result<std::vector<CatalogueItem>>;

// ---- Per game: the search. ----

Items searchMinecraftRow(const Services& s, const Context& ctx, std::string_view query, int limit,
                         const api::Server& server) {
  std::string loader = minecraftLoader(server);
  if (loader.empty()) return Fail(UnsupportedMessage(server));
  return detail::searchModrinth(s, ctx, loader, query, limit);
}

Items searchRustRow(const Services& s, const Context& ctx, std::string_view query, int limit,
                    const api::Server&) {
  return detail::searchUMod(s, ctx, query, limit);
}

Items searchCfxRow(const Services& s, const Context& ctx, std::string_view query, int limit,
                   const api::Server& server) {
  auto page = detail::searchCfxForum(s, ctx, server.game_slug, query, "all", 0, "latest", limit);
  if (page.items.empty() && !page.notice.empty()) return Fail(page.notice);
  return std::move(page.items);
}

Items searchValheimRow(const Services& s, const Context& ctx, std::string_view query, int limit,
                       const api::Server&) {
  return detail::searchThunderstoreValheim(s, ctx, query, limit);
}

Items searchPalworldRow(const Services& s, const Context& ctx, std::string_view query, int limit,
                        const api::Server&) {
  return detail::searchCurseForgePalworld(s, ctx, query, limit);
}

Items searchArkRow(const Services& s, const Context& ctx, std::string_view query, int limit,
                   const api::Server&) {
  return detail::searchCurseForgeArkAscended(s, ctx, query, limit);
}

Items searchTerrariaRow(const Services& s, const Context& ctx, std::string_view query, int limit,
                        const api::Server&) {
  return detail::searchSteamWorkshopTerraria(s, ctx, query, limit);
}

Items searchSatisfactoryRow(const Services& s, const Context& ctx, std::string_view query,
                            int limit, const api::Server&) {
  return detail::searchFicsitSatisfactory(s, ctx, query, limit);
}

struct GameRow {
  games::Plugins plugins;
  Items (*search)(const Services&, const Context&, std::string_view, int, const api::Server&);
};

// The plugin sources the catalogue serves, by the game catalogue's column.
constexpr GameRow kGameRows[] = {
    {games::Plugins::kMinecraft, searchMinecraftRow},
    {games::Plugins::kUMod, searchRustRow},
    {games::Plugins::kCfx, searchCfxRow},
    {games::Plugins::kThunderstore, searchValheimRow},
    {games::Plugins::kPalworld, searchPalworldRow},
    {games::Plugins::kArkAscended, searchArkRow},
    {games::Plugins::kTerraria, searchTerrariaRow},
    {games::Plugins::kFicsit, searchSatisfactoryRow},
};

games::Plugins pluginsOf(const api::Server& server) {
  return games::PluginsOf(server.game_slug);
}

const GameRow* gameRow(const api::Server& server) {
  const games::Plugins plugins = pluginsOf(server);
  for (const auto& row : kGameRows) {
    if (row.plugins == plugins) return &row;
  }
  return nullptr;
}

// ---- Per source: the install. ----

using Installed = Result<InstallResult>;

Installed installUModRow(const Services& s, const Context& ctx, const api::Server& server,
                         const std::string& root, const CatalogueItem& item) {
  if (pluginsOf(server) != games::Plugins::kUMod) return Fail("uMod plugins are only for Rust");
  return detail::installSingleFile(s, ctx, root, "server/oxide/plugins", kUModRustPlugin, item);
}

Installed installModrinthRow(const Services& s, const Context& ctx, const api::Server& server,
                             const std::string& root, const CatalogueItem& item) {
  const std::string loader = minecraftLoader(server);
  if (loader.empty()) return Fail("cannot resolve Minecraft loader for this server");
  auto resolved = detail::resolveModrinth(s, ctx, loader, server.game_version, item);
  if (!resolved) return Fail(resolved.error());
  std::string_view type = loader == "paper"    ? kPaperPlugin
                          : loader == "forge"  ? kForgeMod
                          : loader == "fabric" ? kFabricMod
                                               : kNeoForgeMod;
  return detail::installSingleFile(s, ctx, root, loader == "paper" ? "plugins" : "mods", type,
                                   resolved->item, resolved->hash);
}

std::string_view cfxTypeOf(const api::Server& server) {
  return games::CfxOf(server.game_slug) == games::CfxGame::kRedM
             ? kRedMResource
             : kFiveMResource;
}

Installed installCuratedRow(const Services& s, const Context& ctx, const api::Server& server,
                            const std::string& root, const CatalogueItem& item) {
  if (!isCfxGame(server.game_slug)) {
    return Fail(fmt::format("curated resources are not available for {}", server.game_slug));
  }
  return detail::installCfxResource(s, ctx, root, cfxTypeOf(server), item);
}

Installed installCfxForumRow(const Services& s, const Context& ctx, const api::Server& server,
                             const std::string& root, const CatalogueItem& item) {
  if (!isCfxGame(server.game_slug)) {
    return Fail(fmt::format("cfx.re resources are not available for {}", server.game_slug));
  }
  if (!item.Installable()) return Fail(item.install_unavailable_reason);
  if (!item.download_url.empty()) {
    return detail::installCfxResource(s, ctx, root, cfxTypeOf(server), item);
  }
  auto resolved = detail::resolveCfxForumItem(s, ctx, item);
  if (!resolved) return Fail(resolved.error());
  return detail::installCfxResource(s, ctx, root, cfxTypeOf(server), resolved->item,
                                    resolved->hash);
}

Installed installThunderstoreRow(const Services& s, const Context& ctx, const api::Server&,
                                 const std::string& root, const CatalogueItem& item) {
  return detail::installValheimMod(s, ctx, root, item);
}

Installed installCurseForgeRow(const Services& s, const Context& ctx, const api::Server& server,
                               const std::string& root, const CatalogueItem& item) {
  const games::Plugins plugins = pluginsOf(server);
  if (plugins == games::Plugins::kPalworld) return detail::installPalworldMod(s, ctx, root, item);
  if (plugins == games::Plugins::kArkAscended) return detail::installArkAscendedMod(root, item);
  return Fail(fmt::format("CurseForge install not supported for {}", server.game_slug));
}

Installed installWorkshopRow(const Services& s, const Context& ctx, const api::Server&,
                             const std::string& root, const CatalogueItem& item) {
  return detail::installTerrariaWorkshopMod(s, ctx, root, item);
}

Installed installFicsitRow(const Services& s, const Context& ctx, const api::Server&,
                           const std::string& root, const CatalogueItem& item) {
  return detail::installSatisfactoryMod(s, ctx, root, item);
}

struct SourceRow {
  std::string_view source;
  Installed (*install)(const Services&, const Context&, const api::Server&, const std::string&,
                       const CatalogueItem&);
};

// The sources an install may come from.
constexpr SourceRow kSourceRows[] = {
    {"umod", installUModRow},
    {"modrinth", installModrinthRow},
    {"curated", installCuratedRow},
    {"cfxforum", installCfxForumRow},
    {"thunderstore", installThunderstoreRow},
    {"curseforge", installCurseForgeRow},
    {"steamworkshop", installWorkshopRow},
    {"ficsit", installFicsitRow},
};

// ---- Per plugin type: the clean-up of Uninstall. ----

// A FiveM or RedM resource also goes from the resources folder its installer used, which for
// installed and imported servers is not the recorded resources/<name> below the server folder.
void cleanCfxResource(const platform::ConfinedDir& dir, const std::string& root,
                      const std::string& file_path) {
  namespace fs = std::filesystem;
  std::string path = file_path;
  std::replace(path.begin(), path.end(), '\\', '/');
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::string name = path.substr(path.rfind('/') + 1);
  // As with the files, what cannot be removed is no error: a line left names a resource gone,
  // which the server only warns of.
  if (!name.empty()) (void)detail::removeEnsure(root, name);
  if (name.empty() || name == "." || name == ".." || detail::sanitizeFileName(name) != name) return;
  std::error_code ec;
  fs::path abs_root = fs::absolute(platform::PathFromUTF8(root), ec).lexically_normal();
  fs::path folder =
      fs::absolute(platform::PathFromUTF8(detail::cfxResourcesFolder(root)), ec).lexically_normal();
  if (ec) return;
  auto rel =
      detail::safeRelative(root, folder.lexically_relative(abs_root).generic_string() + "/" + name);
  if (rel) (void)dir.RemoveAll(*rel);
}

std::string catalogueLastElement(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path.substr(path.rfind('/') + 1);
}

void cleanArkMod(const platform::ConfinedDir&, const std::string& root,
                 const std::string& file_path) {
  detail::removeArkActiveMod(root, catalogueLastElement(file_path));
}

void cleanTerrariaMod(const platform::ConfinedDir&, const std::string& root,
                      const std::string& file_path) {
  std::string name = catalogueLastElement(file_path);
  if (name.ends_with(".tmod")) name.resize(name.size() - 5);
  detail::removeTerrariaEnabled(root, name);
}

struct CleanupRow {
  std::string_view plugin_type;
  void (*clean)(const platform::ConfinedDir&, const std::string&, const std::string&);
};

// Extra clean-up by exact plugin type; types not listed need none.
constexpr CleanupRow kCleanupRows[] = {
    {kFiveMResource, cleanCfxResource},
    {kRedMResource, cleanCfxResource},
    {kArkMod, cleanArkMod},
    {kTerrariaMod, cleanTerrariaMod},
};

}  // namespace

bool isCfxGame(std::string_view slug) { return games::IsCfx(slug, games::Match::kAnyCase); }

std::string minecraftLoader(const api::Server& server) {
  std::string_view raw = base::TrimSpace(server.server_type);
  if (raw.empty()) raw = base::TrimSpace(server.game_version);
  const std::string loader = base::ToLower(raw);
  if (loader == "paper" || loader == "papermc") return "paper";
  if (loader == "forge" || loader == "fabric" || loader == "neoforge") return loader;
  return "";
}

bool Supported(const api::Server& server) {
  const GameRow* row = gameRow(server);
  if (row == nullptr) return false;
  return row->plugins != games::Plugins::kMinecraft || !minecraftLoader(server).empty();
}

std::string UnsupportedMessage(const api::Server& server) {
  if (pluginsOf(server) == games::Plugins::kMinecraft) {
    return "Plugins/mods require Paper, Forge, NeoForge or Fabric. Vanilla Minecraft does not "
           "support this catalogue.";
  }
  return "Plugins are not available for this game type in the CLI yet.";
}

Catalogue::Catalogue(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
Catalogue::~Catalogue() = default;

const detail::Services& Catalogue::services() const { return impl_->services; }

Result<std::vector<CatalogueItem>> Catalogue::Search(const Context& ctx, std::string_view query,
                                                     int limit, const api::Server& server) const {
  if (limit < 1) limit = 30;
  const GameRow* row = gameRow(server);
  if (row == nullptr) return Fail(UnsupportedMessage(server));
  return row->search(impl_->services, ctx, query, limit, server);
}

Result<SearchPage> Catalogue::SearchPaged(const Context& ctx, std::string_view query,
                                          std::string_view filter, std::string_view sort,
                                          int offset, const api::Server& server,
                                          int page_size) const {
  if (filter != "free" && filter != "paid") filter = "all";
  if (sort != "top" && sort != "hot") sort = "latest";
  if (page_size <= 0) page_size = 30;
  if (offset < 0) offset = 0;
  if (isCfxGame(server.game_slug)) {
    return detail::searchCfxForum(impl_->services, ctx, server.game_slug, query, filter, offset,
                                  sort, page_size);
  }
  if (offset > 0) return SearchPage{};
  auto items = Search(ctx, query, page_size, server);
  if (!items) return Fail(items.error());
  return SearchPage{.items = std::move(*items)};
}

Result<InstallResult> Catalogue::Install(const Context& ctx, const api::Server& server,
                                         const CatalogueItem& item) const {
  const std::string root(base::TrimSpace(server.path));
  if (root.empty()) return Fail("server path is empty");
  auto info = platform::StatPath(root, /*follow_links=*/true);
  if (info && info->type != platform::FileType::kDir) {
    info = Fail(Error(fmt::format("{} is not a folder", root)));
  }
  if (!info) return Fail(Wrap(info.error(), "server path is not available on this machine"));
  const std::string source = base::ToLower(item.source);
  for (const auto& row : kSourceRows) {
    if (row.source == source) return row.install(impl_->services, ctx, server, root, item);
  }
  return Fail(fmt::format("unsupported plugin source {}", base::Quote(item.source)));
}

Status Catalogue::Uninstall(const api::Server& server,
                            const api::InstalledPluginInfo& plugin) const {
  const std::string root(base::TrimSpace(server.path));
  if (root.empty() || plugin.file_path.empty()) return Ok();
  auto rel = detail::safeRelative(root, plugin.file_path);
  if (!rel) return Fail("plugin path escapes server root");
  // Removed beneath the server folder without following links; what cannot be removed, or is
  // gone already, is no error.
  auto dir = platform::ConfinedDir::Open(root);
  if (!dir) return Ok();
  (void)dir->RemoveAll(*rel);
  for (const auto& row : kCleanupRows) {
    if (row.plugin_type == plugin.plugin_type) row.clean(*dir, root, plugin.file_path);
  }
  return Ok();
}

Result<std::string> Catalogue::CfxTopicExcerpt(const Context& ctx,
                                               std::string_view topic_id) const {
  return impl_->forum.TopicExcerpt(ctx, topic_id);
}

Result<std::string> Catalogue::CfxTopicCookedHTML(const Context& ctx,
                                                  std::string_view topic_id) const {
  return impl_->forum.CookedHTML(ctx, topic_id);
}

}  // namespace kv::catalogue
