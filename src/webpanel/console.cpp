// The browser's live console: the buffered lines, then every new line, one text message each;
// what the browser sends back are console commands.
#include <thread>

#include "base/crypto.h"
#include "base/strings.h"
#include "host/servers.h"
#include "webpanel/detail/console_outbox.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr auto kWatchdogTick = std::chrono::seconds(1);
constexpr auto kSharedRecheck = std::chrono::seconds(15);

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
  auto session = sessions_.Resolve(req);
  if (!session) return w.WriteHeader(401);
  std::uint64_t gen = client ? client->Generation() : 0;
  std::string id_text = req.Param("id");
  if (id_text.empty()) id_text = req.Query("server");
  auto id = host::ParseServerID(id_text);
  if (!id) return w.WriteHeader(400);
  auto perms = host_.ResolvePermsContext(Context::Background(), &*session, *id);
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
  auto upgraded = w.UpgradeWebSocket();
  if (!upgraded) return;
  net::WebSocket& ws = **upgraded;

  const std::string key = session->id;
  const bool owner = session->is_owner;
  const std::int64_t server_id = *id;
  // Checked before every batch of lines goes out, rather than for every line: a flood then
  // costs one check per batch instead of one per line and connection.
  auto outbox = std::make_shared<ConsoleOutbox>(
      ws, [this, key, gen, server_id] { return consoleSessionValid(key, gen, server_id); });
  auto [done_ctx, done] = WithCancel(Context::Background());

  std::jthread watchdog([&, done_ctx = done_ctx] {
    auto next_check = std::chrono::steady_clock::now() + kSharedRecheck;
    while (!done_ctx.WaitFor(kWatchdogTick)) {
      if (!consoleSessionValid(key, gen, server_id)) return outbox->Drop();
      if (owner || std::chrono::steady_clock::now() < next_check) continue;
      auto again = sessions_.Resolve(req);
      if (!again || !host_.ResolvePermsContext(Context::Background(), &*again, server_id).Any()) {
        return outbox->Drop();
      }
      next_check = std::chrono::steady_clock::now() + kSharedRecheck;
    }
  });

  auto write_line = [outbox](const std::string& line) { outbox->Push(line); };
  for (const auto& line : p->Tail(0)) write_line(line);
  auto unsubscribe = p->OnLine(write_line);

  for (;;) {
    auto message = ws.Read();
    if (!message) break;
    std::string text(base::TrimSpace(*message));
    if (!consoleSessionValid(key, gen, server_id)) break;
    auto again = sessions_.Resolve(req);
    if (!again) break;
    auto now_perms = host_.ResolvePermsContext(w.Ctx(), &*again, server_id);
    if (!now_perms.Any()) break;
    if (!text.empty() && now_perms.command) (void)p->SendCommand(text);
  }

  unsubscribe();
  done();
  outbox->Drop();
  watchdog.join();
  outbox->Stop();
}

}  // namespace kv::webpanel::detail
