// Opening a server's runtime record, the power buttons and one-off console commands.
#include "base/strings.h"
#include "webpanel/detail/panel.h"
#include "webpanel/service.h"

namespace kv::webpanel {

namespace {

using detail::writeError;
using detail::writeJSON;

constexpr auto kKillConfirmTimeout = std::chrono::seconds(2);

}  // namespace

void Service::handleOpen(net::Request& req, net::ResponseWriter& w) {
  auto access = authorize(req, w);
  if (!access) return;
  if (ensureSession(access->id)) {
    writeJSON(w, 200, {{"ok", true}, {"session", true}});
  } else {
    writeJSON(w, 503, {{"ok", false}, {"error", "Could not start a session for this server."}});
  }
}

void Service::handlePower(net::Request& req, net::ResponseWriter& w) {
  auto access = authorize(req, w);
  if (!access) return;
  if (!access->perms.power) return writeError(w, 403, "No power permission.");
  std::string action =
      base::ToLower(base::TrimSpace(detail::bodyText(detail::lenientBody(req), "action")));
  auto p = ensureSession(access->id);
  if (!p) return writeError(w, 503, "No session.");

  Status result = Ok();
  if (action == "start") {
    detail::refreshStartScript(*p);
    result = p->Start();
  } else if (action == "stop") {
    result = p->Stop();
  } else if (action == "restart") {
    detail::refreshStartScript(*p);
    result = p->Restart();
  } else if (action == "kill") {
    const Context& ctx = w.Ctx();
    if (ctx.Done()) return writeError(w, 408, "Request canceled before the server stopped.");
    result = p->Kill();
    if (result) {
      auto waited = detail::waitForStopped(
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
  detail::writeOK(w);
}

void Service::handleCommand(net::Request& req, net::ResponseWriter& w) {
  auto access = authorize(req, w);
  if (!access) return;
  if (!access->perms.command) return writeError(w, 403, "No command permission.");
  std::string command = detail::bodyText(detail::lenientBody(req), "command");
  if (base::TrimSpace(command).empty()) return writeError(w, 400, "command is required.");
  auto p = ensureSession(access->id);
  if (!p) return writeError(w, 503, "No session.");
  if (auto st = p->SendCommand(command); !st) return writeError(w, 500, st.error().What());
  detail::writeOK(w);
}

}  // namespace kv::webpanel
