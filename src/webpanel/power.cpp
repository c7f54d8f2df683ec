// Opening a server's runtime record, the power buttons and one-off console commands.
#include "host/power.h"

#include "base/strings.h"
#include "host/servers.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr auto kKillConfirmTimeout = std::chrono::seconds(2);

}  // namespace

PowerRoutes::PowerRoutes(host::Host& host) : host_(host) {}

void PowerRoutes::Register(RouteTable& t) {
  t.Add("POST /api/server/{id}/open", RouteGate::Server(),
        [this](auto& req, auto& w, auto& caller) { handleOpen(req, w, caller); });
  t.Add("POST /api/server/{id}/power",
        RouteGate::Server(&host::PanelPerms::power, "No power permission."),
        [this](auto& req, auto& w, auto& caller) { handlePower(req, w, caller); });
  t.Add("POST /api/server/{id}/command",
        RouteGate::Server(&host::PanelPerms::command, "No command permission."),
        [this](auto& req, auto& w, auto& caller) { handleCommand(req, w, caller); });
}

void PowerRoutes::handleOpen(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  if (host_.EnsureSession(caller.id)) {
    writeJSON(w, 200, {{"ok", true}, {"session", true}});
  } else {
    writeJSON(w, 503, {{"ok", false}, {"error", "Could not start a session for this server."}});
  }
}

void PowerRoutes::handlePower(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  std::string action = base::ToLower(base::TrimSpace(bodyText(lenientBody(req), "action")));
  auto p = host_.EnsureSession(caller.id);
  if (!p) return writeError(w, 503, "No session.");

  auto power = host::ParsePowerAction(action);
  if (!power) return writeError(w, 400, "action must be start|stop|restart|kill");
  const Context& ctx = w.Ctx();
  const bool kill = *power == host::PowerAction::kKill;
  if (kill && ctx.Done()) return writeError(w, 408, "Request canceled before the server stopped.");
  Status result = host_.Control()->Power(caller.id, *power);
  if (!result) return writeError(w, 500, result.error().What());
  // The panel answers a kill once the server is seen gone.
  if (kill && !waitForStopped(
                  ctx, [&p] { return p->IsRunning(); }, kKillConfirmTimeout)) {
    if (ctx.Done()) return writeError(w, 408, "Request canceled before the server stopped.");
    return writeError(w, 409, "The server is still running. Please retry.");
  }
  writeOK(w);
}

void PowerRoutes::handleCommand(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  std::string command = bodyText(lenientBody(req), "command");
  if (base::TrimSpace(command).empty()) return writeError(w, 400, "command is required.");
  // A line break would hand the server several commands.
  if (!host::SingleLineCommand(command)) {
    return writeError(w, 400, "command must be a single line.");
  }
  auto p = host_.EnsureSession(caller.id);
  if (!p) return writeError(w, 503, "No session.");
  if (auto st = host_.Control()->SendCommand(caller.id, command); !st) {
    return writeError(w, 500, st.error().What());
  }
  writeOK(w);
}

}  // namespace kv::webpanel::detail
