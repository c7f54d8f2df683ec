// The create dialog's read-only questions and the guild list of a Discord-bot server.
#include "webpanel/detail/create.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "games/catalogue.h"
#include "games/steam.h"
#include "host/create_order.h"
#include "install/forge.h"
#include "install/modpack_search.h"
#include "local/fx.h"
#include "platform/folder_picker.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "webpanel/detail/files.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/pick_folder.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace fs = std::filesystem;
using base::OrderedJson;

namespace {

struct LoaderCard {
  const char* tag;
  const char* name;
  bool prerelease;
  const char* icon;
};
constexpr LoaderCard kLoaderCards[] = {
    {"vanilla", "Vanilla", true, "https://minecraft.wiki/images/Grass_Block_JE7_BE6.png"},
    {"paper", "Paper", true, "https://assets.papermc.io/brand/papermc_logo.512.png"},
    {"purpur", "Purpur", false, "https://purpurmc.org/images/purpur-small.png"},
    {"fabric", "Fabric", true, "https://fabricmc.net/assets/logo.png"},
    {"forge", "Forge", false, "https://files.minecraftforge.net/static/images/logo.svg"},
    {"neoforge", "NeoForge", false, "https://neoforged.net/img/authors/neoforged.png"},
};

struct FrameworkCard {
  const char* tag;
  const char* name;
  const char* description;
};
constexpr FrameworkCard kFrameworkCards[] = {
    {"php", "PHP", "PHP built-in development server with live reload."},
    {"nodejs", "Node.js", "Node.js HTTP development server with live reload."},
    {"codeigniter", "CodeIgniter",
     "CodeIgniter 4 AppStarter via Composer; Spark development server."},
    {"laravel", "Laravel", "Laravel application via Composer; Artisan development server."},
    {"express", "Express", "Express HTTP app with Node.js watch mode."},
    {"nextjs", "Next.js", "Official Next.js starter with development server."},
    {"react", "React (Vite)", "Official React starter with Vite hot module reload."},
    {"vue", "Vue (Vite)", "Official Vue starter with Vite hot module reload."},
    {"svelte", "Svelte (Vite)", "Official Svelte starter with Vite hot module reload."},
};

int defaultPort(const api::Game& g) { return games::DefaultPort(g.slug, g.default_port.Int()); }

OrderedJson gameCard(const api::Game& g) {
  OrderedJson c = OrderedJson::object();
  c["id"] = g.id.Int();
  c["name"] = g.name;
  c["slug"] = g.slug;
  c["icon"] = g.icon;
  c["cover"] = g.cover;
  c["banner"] = g.banner;
  c["description"] = g.description;
  c["popular"] = g.popular.Int() > 0;
  c["isNew"] = g.is_new.Int() > 0;
  c["defaultPort"] = defaultPort(g);
  c["isMinecraft"] = games::IsMinecraftJava(g.slug);
  // What the dialog asks for follows from these, never from the slug.
  c["isBot"] = games::IsDiscordBot(g.slug);
  c["isFx"] = games::IsCfx(g.slug);
  c["isWeb"] = games::IsWebServer(g.slug);
  c["fxEdition"] = games::HasFxEdition(g.slug);
  const games::Game* row = games::Find(g.slug);
  c["isSteam"] = row != nullptr && row->steam_card;
  c["supported"] = true;
  c["available"] = gameRunsHere(g);
  // The sentence the dialog shows on a game it cannot offer here.
  if (auto none = games::NoServerOn(g.slug, games::ThisSystem()); !none.empty()) {
    c["unavailableReason"] = none;
  }
  return c;
}

std::string folderPart(std::string path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  auto sep = path.find_last_of("/\\");
  if (sep == std::string::npos) return "";
  if (sep == 0) return path.substr(0, 1);
  return path.substr(0, sep);
}

// The tops of the folder tree: drive letters where paths have them, the root otherwise.
std::vector<std::string> driveRoots() {
  std::vector<std::string> out;
  std::string sys = platform::SystemDriveRoot();
  std::error_code ec;
  if (sys.size() >= 2 && sys[1] == ':') {
    for (char c = 'A'; c <= 'Z'; ++c) {
      std::string root = std::string(1, c) + ":\\";
      if (fs::status(platform::PathFromUTF8(root), ec).type() != fs::file_type::not_found && !ec)
        out.push_back(root);
    }
  } else if (fs::exists(platform::PathFromUTF8(sys), ec)) {
    out.push_back(sys);
  }
  return out;
}

constexpr std::string_view kModpackSearchFailed =
    "Modpacks can't be searched right now. Try again in a moment.";

}  // namespace

bool gameRunsHere(const api::Game& g) { return host::GameRunsHere(g); }

std::string createFolderRefusal(host::Host& host, const std::string& folder) {
  if (isDriveRoot(folder)) return std::string(kFolderDriveRoot);
  std::error_code ec;
  std::string parent = folderPart(folder);
  // The create makes one missing parent, not more.
  if (parent.empty() || (!fs::is_directory(platform::PathFromUTF8(parent), ec) &&
                         !fs::is_directory(platform::PathFromUTF8(folderPart(parent)), ec))) {
    return std::string(kFolderNoParent);
  }
  if (host::FolderTaken(host.Creates(), folder)) {
    return std::string(kFolderNotEmpty);
  }
  return "";
}

PortSuggestion suggestFreePort(const std::vector<api::Server>& servers, int wanted) {
  std::map<int, std::string> used;  // port -> the server that holds it
  for (const auto& s : servers) {
    int p = static_cast<int>(s.port.Int());
    if (p < 1 || p > 65535) continue;
    used.emplace(p, s.name);
    // Bedrock holds the next port too (IPv6).
    const games::Game* g = games::Find(s.game_slug);
    for (int extra = 1; g != nullptr && extra < g->port_span && p + extra <= 65535; ++extra) {
      used.emplace(p + extra, s.name);
    }
  }
  PortSuggestion out{.port = wanted};
  if (auto it = used.find(wanted); it != used.end()) out.taken_by = it->second;
  while (used.contains(out.port) && out.port < 65535) ++out.port;
  // Nothing free above: the first free one below.
  if (used.contains(out.port)) {
    for (out.port = wanted; out.port > 1 && used.contains(out.port);) --out.port;
  }
  return out;
}

bool isDriveRoot(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return (path.size() == 1 || path.size() == 2) && path.back() == ':';
}

CreateRoutes::CreateRoutes(host::Host& host, CreateOptions opts)
    : host_(host), opts_(std::move(opts)) {
  if (!opts_.installer) opts_.installer = std::make_shared<install::Installer>();
}

void CreateRoutes::Register(RouteTable& t) {
  auto bind = [this](void (CreateRoutes::*h)(net::Request&, net::ResponseWriter&, const Caller&)) {
    return [this, h](net::Request& req, net::ResponseWriter& w, const Caller& caller) {
      (this->*h)(req, w, caller);
    };
  };
  // Creating servers is the host account's alone; the Discord list needs its own server.
  const RouteGate owner = RouteGate::HostOwner();
  // Bodies are small JSON objects; anything bigger is refused before it is held.
  auto small = [] {
    net::RouteOptions o;
    o.max_body_bytes = kCreateBodyCap;
    o.too_large = net::RouteOptions::Reply{
        .status = 413,
        .content_type = "application/json",
        .body = encodeJSON({{"error", "Request body too large."}}),
    };
    return o;
  };
  t.Add("GET /api/create/games", owner, bind(&CreateRoutes::handleCreateGames));
  t.Add("GET /api/create/versions", owner, bind(&CreateRoutes::handleCreateVersions));
  t.Add("GET /api/create/modpacks", owner, bind(&CreateRoutes::handleCreateModpacks));
  t.Add("GET /api/create/suggest-path", owner, bind(&CreateRoutes::handleSuggestPath));
  t.Add("GET /api/create/suggest-port", owner, bind(&CreateRoutes::handleSuggestPort));
  t.Add("GET /api/create/check-folder", owner, bind(&CreateRoutes::handleCheckFolder));
  t.Add("GET /api/create/browse", owner, bind(&CreateRoutes::handleBrowse));
  t.Add("POST /api/create/import-preview", owner, bind(&CreateRoutes::handleImportPreview),
        small());
  t.Add("POST /api/create/discord-bot", owner, bind(&CreateRoutes::handleDiscordBotPreview),
        small());
  t.Add("POST /api/create/server", owner, bind(&CreateRoutes::handleCreateServer), small());
  t.Add("GET /api/server/{id}/discord", RouteGate::ServerOwner(),
        bind(&CreateRoutes::handleServerDiscord));
}

void CreateRoutes::handleCreateGames(net::Request& req, net::ResponseWriter& w, const Caller&) {
  // The catalogue is cached for the next look, so its fetch finishes without the browser.
  auto games = host_.Client()->GetGames(w.ServerCtx());
  if (!games || !games->OK()) return writeError(w, 502, "Failed to load games.");
  std::vector<api::Game> sorted = games->games;
  std::stable_sort(sorted.begin(), sorted.end(), [](const api::Game& a, const api::Game& b) {
    bool an = a.is_new.Int() > 0, bn = b.is_new.Int() > 0;
    if (an != bn) return an;
    bool ap = a.popular.Int() > 0, bp = b.popular.Int() > 0;
    if (ap != bp) return ap;
    return a.order.Int() < b.order.Int();
  });
  OrderedJson cards = OrderedJson::array();
  for (const auto& g : sorted) {
    if (!createSupported(base::ToLower(g.slug))) continue;
    cards.push_back(gameCard(g));
  }
  bool discord = false;
  if (auto st = host_.Client()->DiscordStatus(w.Ctx()); st && st->OK()) discord = st->connected;

  OrderedJson loaders = OrderedJson::array();
  for (const auto& l : kLoaderCards) {
    loaders.push_back(
        {{"tag", l.tag}, {"name", l.name}, {"prerelease", l.prerelease}, {"icon", l.icon}});
  }
  OrderedJson frameworks = OrderedJson::array();
  for (const auto& f : kFrameworkCards) {
    frameworks.push_back({{"tag", f.tag},
                          {"name", f.name},
                          {"description", f.description},
                          {"icon", std::string("/assets/web-frameworks/") + f.tag + ".svg"}});
  }
  OrderedJson out = OrderedJson::object();
  out["games"] = std::move(cards);
  out["loaders"] = std::move(loaders);
  out["frameworks"] = std::move(frameworks);
  out["defaultBase"] = install::DefaultInstallBase("");
  out["fxDefaultBase"] = install::DefaultInstallBase("fivem");
  out["nativeFolderPicker"] = isNativeFolderRequest(req) && platform::FolderPickerAvailable();
  out["os"] = "windows";
  out["discordConnected"] = discord;
  writeJSON(w, 200, out);
}

void CreateRoutes::handleCreateVersions(net::Request& req, net::ResponseWriter& w, const Caller&) {
  std::string loader = base::ToLower(base::TrimSpace(req.Query("loader")));
  if (loader.empty()) loader = "vanilla";
  bool pre = req.Query("prerelease") == "1";
  auto list = opts_.installer->MinecraftVersions(w.ServerCtx(), loader, pre);
  if (!list) return writeError(w, 500, list.error().What());
  OrderedJson items = OrderedJson::array();
  if (loader == "neoforge") {
    std::set<std::string> seen;
    for (const auto& v : *list) {
      std::string mc = install::NeoForgeMcVersion(v);
      if (!seen.insert(mc).second) continue;
      items.push_back({{"value", v}, {"label", "MC " + mc + "  -  NeoForge: " + v}});
    }
  } else {
    for (const auto& v : *list) items.push_back({{"value", v}, {"label", v}});
  }
  writeJSON(w, 200, {{"versions", std::move(items)}});
}

void CreateRoutes::handleCreateModpacks(net::Request& req, net::ResponseWriter& w, const Caller&) {
  int offset = 0;
  if (auto v = base::ParseInt(req.Query("offset")); v && *v > 0 && *v < 1'000'000) {
    offset = static_cast<int>(*v);
  }
  auto page = install::SearchModpacks(*opts_.installer, w.Ctx(), req.Query("q"), offset, 24);
  if (!page) {
    // The catalogues' own errors name their addresses and status lines: the log keeps them.
    if (opts_.log) opts_.log("modpack search: " + page.error().What());
    return writeError(w, 502, kModpackSearchFailed);
  }
  OrderedJson cards = OrderedJson::array();
  for (const auto& m : page->items) {
    cards.push_back({{"source", m.source},
                     {"externalId", m.external_id},
                     {"slug", m.slug},
                     {"name", m.name},
                     {"description", m.description},
                     {"icon", m.icon_url},
                     {"author", m.author},
                     {"downloads", m.downloads}});
  }
  OrderedJson out = {{"modpacks", std::move(cards)}, {"hasMore", page->more}};
  // Why a catalogue was left out (no CurseForge key), for the dialog to show.
  if (!page->notice.empty()) out["notice"] = page->notice;
  writeJSON(w, 200, out);
}

void CreateRoutes::handleSuggestPath(net::Request& req, net::ResponseWriter& w, const Caller&) {
  std::string slug = base::ToLower(base::TrimSpace(req.Query("slug")));
  if (slug.empty()) slug = "server";
  std::string parent(base::TrimSpace(req.Query("parent")));
  if (parent.empty()) parent = install::DefaultInstallBase(slug);
  std::string leaf(base::TrimSpace(req.Query("leaf")));
  if (leaf.empty()) leaf = slug + "-server";
  std::string path = install::UniqueDirPath((platform::PathFromUTF8(parent) / leaf).string());
  writeJSON(w, 200,
            {{"path", path},
             {"parent", parent},
             {"leaf", platform::PathFromUTF8(path).filename().string()}});
}

void CreateRoutes::handleSuggestPort(net::Request& req, net::ResponseWriter& w, const Caller&) {
  auto wanted = base::ParseInt(base::TrimSpace(req.Query("port")));
  if (!wanted || *wanted < 1 || *wanted > 65535) {
    return writeError(w, 400, "Enter a valid port (1-65535).");
  }
  auto here = host_.ServersHere(w.Ctx());
  if (!here) return writeError(w, 502, "Could not read this PC's servers.");
  auto s = suggestFreePort(*here, static_cast<int>(*wanted));
  writeJSON(w, 200, {{"port", s.port}, {"requested", *wanted}, {"takenBy", s.taken_by}});
}

void CreateRoutes::handleCheckFolder(net::Request& req, net::ResponseWriter& w, const Caller&) {
  std::string folder(base::TrimSpace(req.Query("path")));
  if (folder.empty()) return writeError(w, 400, "Install folder is required.");
  std::string refusal = createFolderRefusal(host_, folder);
  if (refusal.empty()) return writeJSON(w, 200, {{"ok", true}});
  writeJSON(w, 200, {{"ok", false}, {"error", refusal}});
}

void CreateRoutes::handleBrowse(net::Request& req, net::ResponseWriter& w, const Caller&) {
  std::string path(base::TrimSpace(req.Query("path")));
  if (path.empty()) {
    OrderedJson entries = OrderedJson::array();
    for (const auto& r : driveRoots()) entries.push_back({{"name", r}, {"path", r}});
    OrderedJson out = OrderedJson::object();
    out["path"] = "";
    out["parent"] = nullptr;
    out["home"] = platform::HomeDir();
    out["isRoot"] = true;
    out["entries"] = std::move(entries);
    return writeJSON(w, 200, out);
  }
  std::error_code ec;
  if (!fs::is_directory(platform::PathFromUTF8(path), ec) || ec)
    return writeError(w, 404, "Folder not found.");
  fs::directory_iterator it(path, ec);
  if (ec) return writeError(w, 403, "Access denied to this folder.");
  std::vector<std::pair<std::string, std::string>> subs;  // lower-case name, name
  // A folder with millions of entries must not hold the daemon: the listing stops at a cap.
  std::size_t seen = 0;
  for (; it != fs::directory_iterator() && seen < kBrowseEntryCap; it.increment(ec), ++seen) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    std::error_code sec;
    if (!it->is_directory(sec) || sec) continue;
    subs.emplace_back(base::ToLower(name), name);
  }
  std::sort(subs.begin(), subs.end());
  OrderedJson entries = OrderedJson::array();
  for (const auto& [lower, name] : subs) {
    entries.push_back({{"name", name}, {"path", (platform::PathFromUTF8(path) / name).string()}});
  }
  OrderedJson parent = nullptr;
  std::string up = folderPart(path);
  std::string trimmed = path;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  if (!isDriveRoot(path) && !up.empty() && up != path && !trimmed.empty()) parent = up;
  OrderedJson out = OrderedJson::object();
  out["path"] = path;
  out["parent"] = parent;
  out["isRoot"] = false;
  out["entries"] = std::move(entries);
  writeJSON(w, 200, out);
}

void CreateRoutes::handleImportPreview(net::Request& req, net::ResponseWriter& w, const Caller&) {
  auto body = base::ParseOrderedJsonBounded(req.body);
  if (!body || !body->is_object()) return writeError(w, 400, "Invalid request body.");
  auto slug = strictBodyText(*body, "slug");
  auto path = strictBodyText(*body, "path");
  auto artifact = strictBodyText(*body, "artifactPath");
  if (!slug || !path || !artifact) return writeError(w, 400, "Invalid request body.");
  std::string s = base::ToLower(base::TrimSpace(*slug));
  if (!games::IsCfx(s)) {
    return writeError(w, 400, "Importing isn't available for this game yet.");
  }
  auto result = local::InspectFXImport(s, *path, *artifact);
  writeJSON(w, 200, OrderedJson(result.ToJson()));
}

void CreateRoutes::handleDiscordBotPreview(net::Request& req, net::ResponseWriter& w,
                                           const Caller&) {
  std::string token = bodyText(lenientBody(req), "token");
  auto id = ResolveBotIdentity(w.Ctx(), opts_.discord_api_url, token);
  if (!id) return writeError(w, 400, id.error().What());
  writeJSON(w, 200, {{"id", id->id}, {"name", id->name}, {"tag", id->tag}, {"avatar", id->avatar}});
}

void CreateRoutes::handleServerDiscord(net::Request&, net::ResponseWriter& w,
                                       const Caller& caller) {
  auto server = host_.ServerByID(caller.id);
  if (!server || !games::IsDiscordBot(server->game_slug)) {
    return writeError(w, 400, "Not a Discord bot server.");
  }
  auto guilds = host_.Client()->DiscordGuilds(w.Ctx());
  if (!guilds || !guilds->OK() || !guilds->connected) {
    return writeJSON(w, 200, {{"connected", false}, {"guilds", OrderedJson::array()}});
  }
  BotPresenceInfo presence;
  if (std::string token = ReadBotToken(server->path); !token.empty()) {
    presence = BotPresence(w.Ctx(), opts_.discord_api_url, token).first;
  }
  OrderedJson items = OrderedJson::array();
  for (const auto& g : guilds->guilds) {
    items.push_back({{"id", g.id},
                     {"name", g.name},
                     {"icon", g.icon},
                     {"botIn", presence.guilds.contains(g.id)}});
  }
  writeJSON(w, 200, {{"connected", true}, {"appId", presence.id}, {"guilds", std::move(items)}});
}

}  // namespace kv::webpanel::detail
