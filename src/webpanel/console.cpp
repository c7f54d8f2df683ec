// The browser's live console: the buffered lines, then every new line, one text message each;
// what the browser sends back are console commands. The socket is served by the HTTP server's
// own threads: its lines, watchdog and commands take no thread of their own.
#include "base/crypto.h"
#include "base/strings.h"
#include "host/servers.h"
#include "webpanel/detail/console_outbox.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr auto kWatchdogTick = std::chrono::seconds(1);
// A share the owner removes ends its user's console within this time.
constexpr auto kSharedRecheck = std::chrono::seconds(3);
// The close code of a console whose user lost access to the server; the page says so and
// does not reconnect.
constexpr int kAccessRemovedClose = 4403;
// Open consoles of one panel session; a browser opens one per server page it shows.
constexpr int kMaxConsolesPerSession = 16;

bool validWebSocketKey(const std::string& key) {
  auto raw = base::Base64Decode(base::TrimSpace(key));
  return raw && raw->size() == 16;
}

bool hasHeaderToken(const net::Request& req, std::string_view header, std::string_view token) {
  for (auto [it, end] = req.headers.equal_range(header); it != end; ++it) {
    for (const auto& part : base::Split(it->second, ',')) {
      if (base::EqualFold(base::TrimSpace(part), token)) return true;
    }
  }
  return false;
}

// The Origin names the request's own host (or there is none).
bool sameOriginHost(const net::Request& req) {
  std::string origin = req.Header("Origin");
  if (origin.empty()) return true;
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string_view rest = std::string_view(origin).substr(scheme_end + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return base::EqualFold(host, req.Header("Host"));
}

void refuseHandshake(net::ResponseWriter& w, int status, std::string_view text) {
  w.SetHeader("Sec-Websocket-Version", "13");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.Reply(status, std::string(text) + "\n");
}

}  // namespace

ConsoleRoutes::ConsoleRoutes(host::Host& host, SessionStore& sessions)
    : host_(host), sessions_(sessions) {}

void ConsoleRoutes::Register(RouteTable& t) {
  t.Add("GET /api/console/ws", [this](auto& req, auto& w) { handleWS(req, w); });
  t.Add("GET /api/server/{id}/console/ws", [this](auto& req, auto& w) { handleWS(req, w); });
}

bool ConsoleRoutes::consoleSessionValid(const std::string& session_key, std::uint64_t generation,
                                        std::int64_t id) {
  return host_.CataloguedHere(id, generation) && sessions_.Alive(session_key);
}

void ConsoleRoutes::handleWS(net::Request& req, net::ResponseWriter& w) {
  const auto& client = host_.Client();
  auto session = sessions_.Resolve(w.Ctx(), req);
  if (!session) return w.WriteHeader(401);
  std::uint64_t gen = client ? client->Generation() : 0;
  std::string id_text = req.Param("id");
  if (id_text.empty()) id_text = req.Query("server");
  auto id = host::ParseServerID(id_text);
  if (!id) return w.WriteHeader(400);
  auto perms = host_.ResolvePermsContext(w.Ctx(), &*session, *id);
  if (!perms.Any()) return w.WriteHeader(403);
  auto p = host_.EnsureSession(*id);
  if (!p) return w.WriteHeader(503);
  if (!client || client->Generation() != gen) return w.WriteHeader(409);

  if (!hasHeaderToken(req, "Connection", "upgrade") ||
      !hasHeaderToken(req, "Upgrade", "websocket")) {
    return refuseHandshake(w, 400, "Bad Request");
  }
  if (req.method != "GET") return refuseHandshake(w, 405, "Method Not Allowed");
  if (req.Header("Sec-WebSocket-Version") != "13") return refuseHandshake(w, 400, "Bad Request");
  if (!sameOriginHost(req)) return refuseHandshake(w, 403, "Forbidden");
  if (!validWebSocketKey(req.Header("Sec-WebSocket-Key"))) {
    return refuseHandshake(w, 400, "Bad Request");
  }

  const std::string key = session->id;
  {
    std::lock_guard lk(mu_);
    int& open = console_sockets_[key];
    if (open >= kMaxConsolesPerSession) return w.WriteHeader(429);
    ++open;
  }
  auto release = [this, key] {
    std::lock_guard lk(mu_);
    if (auto it = console_sockets_.find(key); it != console_sockets_.end() && --it->second <= 0) {
      console_sockets_.erase(it);
    }
  };
  auto upgraded = w.UpgradeWebSocket();
  if (!upgraded) return release();
  std::shared_ptr<net::WebSocket> ws = std::move(*upgraded);

  const bool owner = session->is_owner;
  const std::int64_t server_id = *id;
  struct Live {
    std::shared_ptr<ConsoleOutbox> outbox;
    std::function<void()> unsubscribe;
    std::chrono::steady_clock::time_point next_check;
  };
  auto live = std::make_shared<Live>();
  live->outbox = std::make_shared<ConsoleOutbox>(
      ws, [this, key, gen, server_id] { return consoleSessionValid(key, gen, server_id); });
  live->next_check = host_.Clock()->Now() + kSharedRecheck;

  // The backlog and the live lines join without a gap: lines emitted meanwhile wait until the
  // backlog is queued, and then go into the socket's queue on the thread that emits them.
  live->unsubscribe = p->Follow(
      0, [&live](std::vector<std::string> backlog) { live->outbox->PushBacklog(backlog); },
      local::LineSink{
          [outbox = live->outbox](std::span<const std::string> lines) { outbox->Push(lines); }});

  // The request is kept for the session and permission checks of the socket's life.
  auto held = std::make_shared<const net::Request>(req);
  net::WebSocketEvents events;
  events.message = [this, live, held, ws, p, key, gen, server_id](std::string message) {
    if (live->outbox->Dropped()) return;
    std::string text(base::TrimSpace(message));
    auto drop = [&] { live->outbox->Drop(); };
    if (!consoleSessionValid(key, gen, server_id)) return drop();
    auto again = sessions_.Resolve(ws->Ctx(), *held);
    if (!again) return drop();
    auto now_perms = host_.ResolvePermsContext(ws->Ctx(), &*again, server_id);
    if (!now_perms.Any()) return live->outbox->End(kAccessRemovedClose, "access removed");
    // One message is one command: a line break inside would smuggle in more.
    if (text.find_first_of("\r\n") != std::string::npos) return;
    if (!text.empty() && now_perms.command) (void)p->SendCommand(text);
  };
  events.tick = [this, live, held, ws, key, gen, server_id, owner] {
    if (live->outbox->Dropped()) return;
    if (!consoleSessionValid(key, gen, server_id)) return live->outbox->Drop();
    if (owner || host_.Clock()->Now() < live->next_check) return;
    auto again = sessions_.Resolve(ws->Ctx(), *held);
    if (!again) return live->outbox->Drop();
    if (!host_.ResolvePermsContext(ws->Ctx(), &*again, server_id).Any()) {
      return live->outbox->End(kAccessRemovedClose, "access removed");
    }
    live->next_check = host_.Clock()->Now() + kSharedRecheck;
  };
  events.tick_every = kWatchdogTick;
  events.end = [live, release] {
    live->unsubscribe();
    live->outbox->Drop();
    release();
  };
  ws->Serve(std::move(events));
}

}  // namespace kv::webpanel::detail
