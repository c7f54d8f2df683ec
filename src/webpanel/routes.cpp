// The route table: the browser guard in front of every route and the clean-path redirect.
#include "webpanel/detail/routes.h"

#include <cassert>
#include <cctype>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "webpanel/detail/panel.h"

namespace kv::webpanel::detail {

namespace {

bool cleanPath(std::string_view path) { return path.find("//") == std::string_view::npos; }

std::string collapseSlashes(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

// The decoded path percent-encoded again: only the characters a path may carry literally stay,
// so that a browser reads the result as a path of this host (it takes "/\" after the host for "//",
// the start of another host).
std::string encodePath(std::string_view path) {
  static constexpr std::string_view kLiteral = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || kLiteral.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

void redirectToClean(net::Request& req, net::ResponseWriter& w) {
  std::string target = encodePath(collapseSlashes(req.path));
  if (!req.raw_query.empty()) target += "?" + req.raw_query;
  w.SetHeader("Location", target);
  if (req.method == "GET" || req.method == "HEAD") {
    w.Reply(301, "<a href=\"" + base::EscapeHTML(target) + "\">Moved Permanently</a>.\n\n",
            "text/html; charset=utf-8");
  } else {
    w.WriteHeader(301);
  }
}

// No page of the panel may be framed by another site (clickjacking), and no reply read as
// anything but its declared type.
constexpr std::pair<std::string_view, std::string_view> kSafetyHeaders[] = {
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
};
constexpr std::pair<std::string_view, std::string_view> kAPICache = {"Cache-Control",
                                                                     "private, no-store"};

// Every route runs behind the browser guard; a path that is not in clean form is sent to its
// clean form before anything else sees it.
net::Handler guarded(net::Handler h) {
  return [h = std::move(h)](net::Request& req, net::ResponseWriter& w) {
    for (auto [name, value] : kSafetyHeaders) w.SetHeader(name, value);
    if (req.path.starts_with("/api/")) {
      w.SetHeader(kAPICache.first, kAPICache.second);
      if (isBrowserOperation(req)) {
        std::string site = req.Header("Sec-Fetch-Site");
        if (!panelOrigin(req).acceptable || site == "cross-site" || site == "same-site") {
          writeError(w, 403, "Cross-origin panel operation denied.");
          return;
        }
      }
    }
    if (!cleanPath(req.path)) return redirectToClean(req, w);
    h(req, w);
  };
}

using Stage = std::function<std::unique_ptr<net::BodySink>(net::Request&, net::ResponseWriter&)>;

Stage guardedStage(Stage stage) {
  return [stage = std::move(stage)](net::Request& req, net::ResponseWriter& w) {
    std::unique_ptr<net::BodySink> sink;
    guarded([&](net::Request& r, net::ResponseWriter& rw) { sink = stage(r, rw); })(req, w);
    return sink;
  };
}

// Request bodies are held in memory and most routes take a few bytes of JSON, so the panel's
// default cap is small; these routes take more, and say so here.
constexpr std::pair<std::string_view, std::size_t> kLargerBodies[] = {
    {"POST /api/server/{id}/config/save", 1 << 20},
    {"POST /api/server/{id}/db/query", 1 << 20},
    {"POST /api/server/{id}/db/update", 1 << 20},
    // Every Discord section posts the whole "modules" object, drafts and all. A message holds up
    // to ten embeds of 6,000 characters (up to 4 bytes each in UTF-8, 6 when JSON escapes them),
    // so a few modules' drafts at Discord's limits pass 64 KiB long before they are unusual;
    // 1 MiB holds several hundred drafted embeds and is still small against the body memory.
    {"POST /api/server/{id}/bot/config", 1 << 20},
};

}  // namespace

std::vector<net::RouteOptions::Reply> panelRefusals() {
  constexpr std::pair<int, std::string_view> kTexts[] = {
      {400, "Bad request."},
      {413, "The request is too large."},
      {431, "The request's headers are too large. Clearing this site's cookies may help."},
      {503, "The panel is busy. Try again in a moment."},
  };
  std::vector<net::RouteOptions::Reply> out;
  for (auto [status, text] : kTexts) {
    net::RouteOptions::Reply r{.status = status,
                               .content_type = "application/json",
                               .body = encodeJSON({{"error", text}})};
    for (auto [name, value] : kSafetyHeaders) r.headers.emplace(name, value);
    r.headers.emplace(kAPICache.first, kAPICache.second);
    out.push_back(std::move(r));
  }
  return out;
}

void RouteTable::Add(std::string_view pattern, net::Handler h, net::RouteOptions opts) {
  [[maybe_unused]] bool fresh = patterns_.emplace(pattern).second;
  assert(fresh && "a route pattern is registered twice");
  if (!opts.max_body_bytes) {
    for (auto [larger, cap] : kLargerBodies) {
      if (pattern == larger) opts.max_body_bytes = cap;
    }
  }
  // A staged body's admission runs behind the guard as well.
  if (opts.stage_body) opts.stage_body = guardedStage(std::move(opts.stage_body));
  // A body over the route's cap is answered before the guard runs; it carries the same headers.
  if (opts.too_large) {
    auto& headers = opts.too_large->headers;
    for (auto [name, value] : kSafetyHeaders) headers.emplace(name, value);
    std::string_view path = pattern.substr(pattern.find('/'));
    if (path.starts_with("/api/")) headers.emplace(kAPICache.first, kAPICache.second);
  }
  (void)router_.Handle(pattern, guarded(std::move(h)), std::move(opts));
}

void RouteTable::Add(std::string_view pattern, RouteGate gate, GatedHandler h,
                     net::RouteOptions opts) {
  // The table is gone once the router is taken; the Host and the sessions outlive the router.
  Add(
      pattern,
      [&host = host_, &sessions = sessions_, gate, h = std::move(h)](net::Request& req,
                                                                     net::ResponseWriter& w) {
        if (auto caller = admitCaller(host, sessions, gate, req, w)) h(req, w, *caller);
      },
      std::move(opts));
}

Panel::Panel(host::Host& host, const ServiceOptions& opts)
    : host(host),
      sessions(host),
      auth(host, sessions, opts.update_check),
      servers(host),
      power(host),
      console(host, sessions),
      links(host, opts.integrations),
      settings(host, opts.translator, links),
      metrics(host),
      config(host),
      database(host),
      media(host),
      tunnel(host),
      farwire_services(host),
      farwire_activity(host),
      tebex(host, opts.integrations),
      server_settings(host, opts.installer),
      webhooks(host, opts.integrations),
      support(host, sessions, uploads, opts.integrations),
      files(host, sessions, uploads, opts.files,
            opts.opener ? opts.opener : std::make_shared<platform::BrowserOpener>()),
      create(host, opts.create),
      bot(host, opts.create),
      players(host),
      palworld(host),
      assistant(host, sessions, opts.catalogue),
      schedules(host, opts.schedule_tick),
      sharing(host),
      backups(host, opts.integrations.backup_complete_retry_step),
      port_access(host, opts.firewall),
      command_items(host),
      plugins(host, opts.catalogue),
      pick_folder(FolderPicker::Native()) {
  sessions.OnEnded([this](const std::string& key) { uploads.EndSession(key); });
  // A tunnel turned on or off changes where players reach the game port.
  tunnel.OnTunnelChanged([this](std::int64_t id) { port_access.InvalidatePortAccess(id); });
}

net::Router Panel::Routes() {
  RouteTable t(host, sessions);
  auth.Register(t);
  settings.Register(t);
  links.Register(t);
  metrics.Register(t);
  servers.Register(t);
  power.Register(t);
  console.Register(t);
  config.Register(t);
  database.Register(t);
  media.Register(t);
  tunnel.Register(t);
  farwire_services.Register(t);
  farwire_activity.Register(t);
  tebex.Register(t);
  server_settings.Register(t);
  webhooks.Register(t);
  support.Register(t);
  files.Register(t);
  create.Register(t);
  bot.Register(t);
  players.Register(t);
  palworld.Register(t);
  assistant.Register(t);
  schedules.Register(t);
  sharing.Register(t);
  backups.Register(t);
  port_access.Register(t);
  command_items.Register(t);
  plugins.Register(t);
  pick_folder.Register(t);
  front_end.Register(t);
  return t.Take();
}

}  // namespace kv::webpanel::detail
