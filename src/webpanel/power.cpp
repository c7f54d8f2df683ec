// Opening a server's runtime record, the power buttons and one-off console commands.
#include "base/strings.h"
#include "host/servers.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr auto kKillConfirmTimeout = std::chrono::seconds(2);

}  // namespace

PowerRoutes::PowerRoutes(host::Host& host, SessionStore& sessions)
    : host_(host), sessions_(sessions) {}

void PowerRoutes::Register(RouteTable& t) {
  t.Add("POST /api/server/{id}/open", [this](auto& req, auto& w) { handleOpen(req, w); });
  t.Add("POST /api/server/{id}/power", [this](auto& req, auto& w) { handlePower(req, w); });
  t.Add("POST /api/server/{id}/command", [this](auto& req, auto& w) { handleCommand(req, w); });
}

void PowerRoutes::handleOpen(net::Request& req, net::ResponseWriter& w) {
  auto access = authorizeRequest(host_, sessions_, req, w);
  if (!access) return;
  if (host_.EnsureSession(access->id)) {
    writeJSON(w, 200, {{"ok", true}, {"session", true}});
  } else {
    writeJSON(w, 503, {{"ok", false}, {"error", "Could not start a session for this server."}});
  }
}

void PowerRoutes::handlePower(net::Request& req, net::ResponseWriter& w) {
  auto access = authorizeRequest(host_, sessions_, req, w);
  if (!access) return;
  if (!access->perms.power) return writeError(w, 403, "No power permission.");
  std::string action = base::ToLower(base::TrimSpace(bodyText(lenientBody(req), "action")));
  auto p = host_.EnsureSession(access->id);
  if (!p) return writeError(w, 503, "No session.");

  Status result = Ok();
  if (action == "start" || action == "stop" || action == "restart") {
    result = host::RunPowerAction(*p, action);
  } else if (action == "kill") {
    const Context& ctx = w.Ctx();
    if (ctx.Done()) return writeError(w, 408, "Request canceled before the server stopped.");
    result = p->Kill();
    if (result) {
      auto waited = waitForStopped(
          ctx, [&p] { return p->IsRunning(); }, kKillConfirmTimeout);
      if (!waited) {
        if (ctx.Done()) return writeError(w, 408, "Request canceled before the server stopped.");
        return writeError(w, 409, "The server is still running. Please retry.");
      }
    }
  } else {
    return writeError(w, 400, "action must be start|stop|restart|kill");
  }
  if (!result) return writeError(w, 500, result.error().What());
  writeOK(w);
}

void PowerRoutes::handleCommand(net::Request& req, net::ResponseWriter& w) {
  auto access = authorizeRequest(host_, sessions_, req, w);
  if (!access) return;
  if (!access->perms.command) return writeError(w, 403, "No command permission.");
  std::string command = bodyText(lenientBody(req), "command");
  if (base::TrimSpace(command).empty()) return writeError(w, 400, "command is required.");
  // A line break would hand the server several commands.
  if (!host::SingleLineCommand(command)) {
    return writeError(w, 400, "command must be a single line.");
  }
  auto p = host_.EnsureSession(access->id);
  if (!p) return writeError(w, 503, "No session.");
  if (auto st = p->SendCommand(command); !st) return writeError(w, 500, st.error().What());
  writeOK(w);
}

}  // namespace kv::webpanel::detail
