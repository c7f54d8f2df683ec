// The route table, the browser guard in front of it and the front-end file server behind it.
#include <string>
#include <string_view>

#include "base/embed.h"
#include "base/strings.h"
#include "webpanel/detail/panel.h"
#include "webpanel/service.h"

namespace kv::webpanel {

namespace {

using detail::writeError;
using detail::writeJSON;

// Who may reach a route whose handler belongs to a part of the panel still to come.
enum class Gate {
  kSession,        // any signed-in panel user
  kOwnerSession,   // the signed-in owner
  kServer,         // authorize
  kAccountServer,  // authorizeAccountServer
};

struct PendingRoute {
  const char* pattern;
  Gate gate;
  bool PanelPerms::*flag = nullptr;  // needed on the server; nullptr: none
  const char* refusal = "";          // 403 text when the flag is missing
};

constexpr const char* kOwnerOnly = "Owner only.";

// clang-format off
// In the order of registration, interleaved with the core's own routes by Service::routes.
constexpr PendingRoute kSettingsRoutes[] = {
    {"POST /api/general-settings/action", Gate::kOwnerSession},
    {"GET /api/create/games", Gate::kOwnerSession},
    {"GET /api/create/versions", Gate::kOwnerSession},
    {"GET /api/create/modpacks", Gate::kOwnerSession},
    {"GET /api/create/browse", Gate::kOwnerSession},
    {"GET /api/create/suggest-path", Gate::kOwnerSession},
    {"POST /api/create/discord-bot", Gate::kOwnerSession},
    {"POST /api/create/import-preview", Gate::kOwnerSession},
    {"POST /api/create/pick-folder", Gate::kOwnerSession},
    {"POST /api/create/server", Gate::kOwnerSession},
};

constexpr PendingRoute kServerRoutes[] = {
    {"GET /api/server/{id}/players", Gate::kServer},
    {"GET /api/server/{id}/command-items", Gate::kServer, &PanelPerms::command, "Command permission required."},
    {"GET /api/server/{id}/discord", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/bot/data", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/bot/in-guild", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/bot/config", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/bot/config", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/bot/state", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/bot/send", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/bot/react", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/bot/delete-message", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/settings", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/settings/versions", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/settings/builds", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/settings/args", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/settings/reinstall", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/settings/upgrade-loader", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/delete", Gate::kAccountServer, &PanelPerms::owner, kOwnerOnly},
};

constexpr PendingRoute kServerRoutesAfterClaim[] = {
    {"POST /api/server/{id}/settings/edit", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/palworld/worlds", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/palworld/import", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/palworld/hostfix", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/palworld/hostfix", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/port-access", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/port-access/firewall", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/integrations", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/logs", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/farwire/activity", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/farwire/activity/clear", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/crashes", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/cover", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/cover", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/cover/remove", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/farwire", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/webhooks", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/webhooks", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/webhooks/{wid}/delete", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/webhooks/{wid}/test", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/tebex", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/tebex", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/tebex/revenue", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/tebex/sales", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/tebex/preferences", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/farwire/account", Gate::kOwnerSession},
    {"POST /api/farwire/services/{type}", Gate::kOwnerSession},
};

constexpr const char* kNoFiles = "No file permission.";
constexpr const char* kNoSchedules = "No schedule permission.";
constexpr const char* kNoBackups = "No backup permission.";
constexpr const char* kNoPlugins = "No plugin permission.";
constexpr const char* kNoDatabase = "No database permission.";
constexpr const char* kAiOwnerOnly = "The AI Assistant is available to the server owner only.";

constexpr PendingRoute kServerRoutesAfterConsole[] = {
    {"GET /api/server/{id}/files", Gate::kServer, &PanelPerms::files, kNoFiles},
    {"GET /api/server/{id}/files/read", Gate::kServer, &PanelPerms::files, kNoFiles},
    {"GET /api/server/{id}/files/download", Gate::kServer, &PanelPerms::files, kNoFiles},
    {"GET /api/server/{id}/files/download-folder", Gate::kServer, &PanelPerms::files, kNoFiles},
    {"POST /api/server/{id}/files/download-batch", Gate::kServer, &PanelPerms::files, kNoFiles},
    {"POST /api/server/{id}/files/write", Gate::kServer, &PanelPerms::files, kNoFiles},
    {"POST /api/server/{id}/files/mkdir", Gate::kServer, &PanelPerms::files, kNoFiles},
    {"POST /api/server/{id}/files/rename", Gate::kServer, &PanelPerms::files, kNoFiles},
    {"POST /api/server/{id}/files/delete", Gate::kServer, &PanelPerms::files, kNoFiles},
    {"POST /api/server/{id}/files/copy", Gate::kServer, &PanelPerms::files, kNoFiles},
    {"POST /api/server/{id}/files/extract", Gate::kServer, &PanelPerms::files, kNoFiles},
    {"POST /api/server/{id}/files/archive", Gate::kServer, &PanelPerms::files, kNoFiles},
    {"POST /api/server/{id}/files/archive-batch", Gate::kServer, &PanelPerms::files, kNoFiles},
    {"POST /api/server/{id}/files/upload", Gate::kServer, &PanelPerms::files, kNoFiles},
    {"POST /api/server/{id}/files/upload-zip", Gate::kServer, &PanelPerms::files, kNoFiles},
    {"POST /api/server/{id}/files/reveal", Gate::kServer, &PanelPerms::files, kNoFiles},
    {"GET /api/server/{id}/schedules", Gate::kServer, &PanelPerms::schedules, kNoSchedules},
    {"POST /api/server/{id}/schedules", Gate::kServer, &PanelPerms::schedules, kNoSchedules},
    {"PUT /api/server/{id}/schedules/{sid}", Gate::kServer, &PanelPerms::schedules, kNoSchedules},
    {"POST /api/server/{id}/schedules/{sid}/run", Gate::kServer, &PanelPerms::schedules, kNoSchedules},
    {"POST /api/server/{id}/schedules/{sid}/toggle", Gate::kServer, &PanelPerms::schedules, kNoSchedules},
    {"POST /api/server/{id}/schedules/{sid}/delete", Gate::kServer, &PanelPerms::schedules, kNoSchedules},
    {"GET /api/server/{id}/backups", Gate::kServer, &PanelPerms::backups, kNoBackups},
    {"GET /api/server/{id}/backups/quota", Gate::kServer},
    {"POST /api/server/{id}/backups/create", Gate::kServer, &PanelPerms::backups, kNoBackups},
    {"GET /api/server/{id}/backups/{fileId}/download", Gate::kServer, &PanelPerms::backups, kNoBackups},
    {"POST /api/server/{id}/backups/{fileId}/restore", Gate::kServer, &PanelPerms::backups, kNoBackups},
    {"POST /api/server/{id}/backups/{fileId}/delete", Gate::kServer, &PanelPerms::backups, kNoBackups},
    {"GET /api/server/{id}/users", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/users/add", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/users/update", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/users/remove", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/plugins", Gate::kServer, &PanelPerms::plugins, kNoPlugins},
    {"GET /api/server/{id}/plugins/mods", Gate::kServer, &PanelPerms::plugins, kNoPlugins},
    {"GET /api/server/{id}/plugins/updates", Gate::kServer, &PanelPerms::plugins, kNoPlugins},
    {"POST /api/server/{id}/plugins/notify", Gate::kServer, &PanelPerms::plugins, kNoPlugins},
    {"POST /api/server/{id}/plugins/apply-update", Gate::kServer, &PanelPerms::plugins, kNoPlugins},
    {"GET /api/server/{id}/plugins/search", Gate::kServer, &PanelPerms::plugins, kNoPlugins},
    {"GET /api/server/{id}/plugins/details", Gate::kServer},
    {"GET /api/server/{id}/plugins/excerpt", Gate::kServer, &PanelPerms::plugins, kNoPlugins},
    {"POST /api/server/{id}/plugins/install", Gate::kServer, &PanelPerms::plugins, kNoPlugins},
    {"POST /api/server/{id}/plugins/{pid}/uninstall", Gate::kServer, &PanelPerms::plugins, kNoPlugins},
    {"GET /api/server/{id}/config", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/config/save", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"POST /api/server/{id}/config/txadmin", Gate::kServer, &PanelPerms::owner, kOwnerOnly},
    {"GET /api/server/{id}/db/databases", Gate::kServer, &PanelPerms::database, kNoDatabase},
    {"GET /api/server/{id}/db/tables", Gate::kServer, &PanelPerms::database, kNoDatabase},
    {"GET /api/server/{id}/db/rows", Gate::kServer, &PanelPerms::database, kNoDatabase},
    {"POST /api/server/{id}/db/query", Gate::kServer, &PanelPerms::database, kNoDatabase},
    {"POST /api/server/{id}/db/update", Gate::kServer, &PanelPerms::database, kNoDatabase},
    {"GET /api/server/{id}/db/schema", Gate::kServer, &PanelPerms::database, kNoDatabase},
    {"POST /api/server/{id}/db/databases", Gate::kServer, &PanelPerms::database, kNoDatabase},
    {"POST /api/server/{id}/db/databases/drop", Gate::kServer, &PanelPerms::database, kNoDatabase},
    {"GET /api/server/{id}/db/users", Gate::kServer, &PanelPerms::database, kNoDatabase},
    {"POST /api/server/{id}/db/users", Gate::kServer, &PanelPerms::database, kNoDatabase},
    {"POST /api/server/{id}/db/users/drop", Gate::kServer, &PanelPerms::database, kNoDatabase},
    {"POST /api/server/{id}/db/users/grant", Gate::kServer, &PanelPerms::database, kNoDatabase},
    {"GET /api/server/{id}/ai/quota", Gate::kServer},
    {"POST /api/server/{id}/ai/chat", Gate::kServer, &PanelPerms::owner, kAiOwnerOnly},
    {"POST /api/server/{id}/ai/approve", Gate::kServer, &PanelPerms::owner, kAiOwnerOnly},
    {"POST /api/server/{id}/ai/reset", Gate::kServer, &PanelPerms::owner, kAiOwnerOnly},
    {"GET /api/server/{id}/ai/chats", Gate::kServer, &PanelPerms::owner, kAiOwnerOnly},
    {"POST /api/server/{id}/ai/load", Gate::kServer, &PanelPerms::owner, kAiOwnerOnly},
};
// clang-format on

// The answer of a route whose feature arrives with a later part of the panel; that part's
// handler replaces this one.
void notAvailableYet(net::ResponseWriter& w) {
  writeError(w, 501, "This part of the web panel is not available in this version yet.");
}

bool cleanPath(std::string_view path) { return path.find("//") == std::string_view::npos; }

std::string collapseSlashes(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

void redirectToClean(net::Request& req, net::ResponseWriter& w) {
  std::string target = collapseSlashes(req.path);
  if (!req.raw_query.empty()) target += "?" + req.raw_query;
  w.SetHeader("Location", target);
  if (req.method == "GET" || req.method == "HEAD") {
    w.Reply(301, "<a href=\"" + target + "\">Moved Permanently</a>.\n\n",
            "text/html; charset=utf-8");
  } else {
    w.WriteHeader(301);
  }
}

}  // namespace

net::Router Service::routes() {
  net::Router r;
  // Every route runs behind the browser guard; a path that is not in clean form is sent to
  // its clean form before anything else sees it.
  auto guarded = [](net::Handler h) -> net::Handler {
    return [h = std::move(h)](net::Request& req, net::ResponseWriter& w) {
      if (req.path.starts_with("/api/")) {
        w.SetHeader("Cache-Control", "private, no-store");
        if (detail::isBrowserOperation(req)) {
          std::string site = req.Header("Sec-Fetch-Site");
          if (!detail::panelOrigin(req).acceptable || site == "cross-site" || site == "same-site") {
            writeError(w, 403, "Cross-origin panel operation denied.");
            return;
          }
        }
      }
      if (!cleanPath(req.path)) return redirectToClean(req, w);
      h(req, w);
    };
  };
  auto add = [&](std::string_view pattern, net::Handler h) {
    (void)r.Handle(pattern, guarded(std::move(h)));
  };
  auto method = [this](void (Service::*m)(net::Request&, net::ResponseWriter&)) {
    return [this, m](net::Request& req, net::ResponseWriter& w) { (this->*m)(req, w); };
  };
  auto pending = [&](const PendingRoute& p) {
    add(p.pattern, [this, p](net::Request& req, net::ResponseWriter& w) {
      std::optional<Access> access;
      switch (p.gate) {
        case Gate::kSession:
        case Gate::kOwnerSession: {
          auto s = resolveSession(req);
          if (!s) return writeError(w, 401, "Not authenticated.");
          if (p.gate == Gate::kOwnerSession && !s->is_owner) return writeError(w, 403, kOwnerOnly);
          break;
        }
        case Gate::kServer:
          access = authorize(req, w);
          if (!access) return;
          break;
        case Gate::kAccountServer:
          access = authorizeAccountServer(req, w);
          if (!access) return;
          break;
      }
      if (access && p.flag != nullptr && !(access->perms.*p.flag)) {
        return writeError(w, 403, p.refusal);
      }
      notAvailableYet(w);
    });
  };
  auto support = [this](net::Request& req, net::ResponseWriter& w) {
    auto fail = [&](int status, const char* code) {
      w.SetHeader("X-Content-Type-Options", "nosniff");
      writeJSON(w, status, {{"ok", false}, {"error_code", code}});
    };
    if (!resolveSession(req)) return fail(401, "session_expired");
    fail(501, "unavailable");
  };

  add("POST /api/auth/login", method(&Service::handleLogin));
  add("POST /api/auth/logout", method(&Service::handleLogout));
  add("GET /api/me", method(&Service::handleMe));
  add("GET /api/support/{operation...}", support);
  add("POST /api/support/{operation...}", support);
  add("GET /api/general-settings", method(&Service::handleGeneralSettings));
  add("PATCH /api/general-settings", method(&Service::handleGeneralSettingsPatch));
  add("GET /api/metrics", method(&Service::handleMetrics));
  for (const auto& p : kSettingsRoutes) pending(p);
  add("GET /api/servers", method(&Service::handleServers));
  add("GET /api/server/{id}", method(&Service::handleDetail));
  add("POST /api/server/{id}/open", method(&Service::handleOpen));
  add("POST /api/server/{id}/power", method(&Service::handlePower));
  add("POST /api/server/{id}/command", method(&Service::handleCommand));
  for (const auto& p : kServerRoutes) pending(p);
  add("POST /api/server/{id}/claim", method(&Service::handleClaimServer));
  for (const auto& p : kServerRoutesAfterClaim) pending(p);
  add("GET /api/console/ws", method(&Service::handleWS));
  add("GET /api/server/{id}/console/ws", method(&Service::handleWS));
  for (const auto& p : kServerRoutesAfterConsole) pending(p);
  add("/", method(&Service::handleStatic));
  return r;
}

void Service::handleStatic(net::Request& req, net::ResponseWriter& w) {
  std::string name = req.path.starts_with('/') ? req.path.substr(1) : req.path;
  if (name.empty()) name = "index.html";
  auto bytes = static_fs_.Read(name);
  if (!bytes) {
    auto slash = name.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(name)
                                                       : std::string_view(name).substr(slash + 1);
    // A path with an extension names a file; any other is a page of the application.
    if (last.find('.') == std::string_view::npos) {
      name = "index.html";
      bytes = static_fs_.Read(name);
    }
  }
  if (!bytes) {
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.Reply(404, "404 page not found\n");
    return;
  }
  w.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  detail::serveContent(req, w, detail::contentType(name), *bytes);
}

}  // namespace kv::webpanel
