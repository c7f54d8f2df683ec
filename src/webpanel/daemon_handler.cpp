// The daemon's side of the control channel: what a terminal UI in client mode asks of the
// daemon's servers and tunnels, and the host-session sync that keeps the daemon on the account
// signed in on this PC. The channel itself (loopback listener, secret, Origin refusal, body
// limit, /shutdown) checks every request before it gets here.
#include <cstdint>
#include <mutex>
#include <optional>

#include "api/client.h"
#include "base/json.h"
#include "base/strings.h"
#include "local/delete.h"
#include "local/manager.h"
#include "service/control.h"
#include "webpanel/detail/panel.h"
#include "webpanel/service.h"

namespace kv::webpanel {

namespace {

// Serialises host-session syncs across every Service of the process, so that a sync begun by
// a control request, a panel request and the daemon's loop never interleave.
std::mutex g_host_session_mu;

// Refusals are plain text with a line end, never the panel's JSON error shape.
void refuse(net::ResponseWriter& w, int status, std::string_view text) {
  service::ReplyControlError(w, status, text);
}

struct ActionRequest {
  std::int64_t server_id = 0;  // "serverId"
  std::string action;          // "action"
  std::string command;         // "command"
};

// One JSON value; keys match without regard to case, missing keys and null keep the zero
// value, unknown keys are ignored, and a value of another type fails.
std::optional<ActionRequest> decodeAction(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j) return std::nullopt;
  ActionRequest out;
  if (j->is_null()) return out;
  if (!j->is_object()) return std::nullopt;
  for (const auto& [key, v] : j->items()) {
    if (v.is_null()) continue;
    if (base::EqualFold(key, "serverId")) {
      if (!v.is_number_integer()) return std::nullopt;
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
      out.server_id = v.get<std::int64_t>();
    } else if (base::EqualFold(key, "action") || base::EqualFold(key, "command")) {
      if (!v.is_string()) return std::nullopt;
      (base::EqualFold(key, "action") ? out.action : out.command) = v.get<std::string>();
    }
  }
  return out;
}

}  // namespace

Status Service::SyncHostSession() {
  std::lock_guard sync(g_host_session_mu);
  if (!client_) return Ok();
  std::string before = client_->Email();
  auto changed = client_->ReloadSession();
  if (!changed) return Fail(changed.error());
  if (!*changed) return Ok();
  cancelFarwireServiceJobs(false);
  {
    std::lock_guard lk(mu_);
    catalog_.clear();
    cat_at_.reset();
    host_user_id_ = 0;
  }
  // A new token for the same account keeps the tunnels; another account must not inherit
  // them.
  if (mgr_ && !base::EqualFold(before, client_->Email())) mgr_->StopFarwireTunnels();
  return Ok();
}

void Service::forgetCatalogEntry(std::int64_t id) {
  std::lock_guard lk(mu_);
  catalog_.erase(id);
}

net::Handler Service::DaemonHandler() {
  return [this](net::Request& r, net::ResponseWriter& w) {
    if (r.method == "GET" && r.path == "/ready") {
      if (IsRunning()) {
        w.WriteHeader(204);
      } else {
        refuse(w, 503, "Web panel is not listening");
      }
      return;
    }
    if (r.method != "POST" || r.path != "/action") return refuse(w, 404, "404 page not found");

    if (!SyncHostSession()) return refuse(w, 503, "Could not reload host session");
    if (!client_ || !mgr_ || client_->Token().empty() ||
        !base::EqualFold(base::TrimSpace(client_->Email()),
                         base::TrimSpace(r.Header(service::kAccountHeader)))) {
      return refuse(w, 403, "Host account changed; reopen Kestrova");
    }
    auto req = decodeAction(r.body);
    if (!req) return refuse(w, 400, "Invalid action");

    if (req->action.starts_with("tunnel-")) {
      if (auto st = daemonTunnelAction(w.Ctx(), req->action, req->command); !st) {
        return refuse(w, 400, st.error().What());
      }
      w.WriteHeader(204);
      return;
    }
    if (req->server_id < 1) return refuse(w, 400, "Invalid server");

    (void)refreshCatalogContext(Context::Background());
    auto server = serverByID(req->server_id);
    if (!server) return refuse(w, 404, "Server is not available on this host");

    if (req->action == "delete") {
      // The folder need not exist, and a record of another device goes too: the runtime then
      // deletes only the account's entry.
      auto del = local::DeleteServer(w.Ctx(), *client_, *mgr_, *server);
      if (!del) return refuse(w, 500, del.error().What());
      forgetCatalogEntry(req->server_id);
      base::OrderedJson body;
      body["filesRemoved"] = del->removed;
      body["warning"] = del->folder_error ? del->folder_error->What() : "";
      w.Reply(200, base::DumpJson(body), "application/json");
      return;
    }

    if (!localServerAvailable(*server)) {
      return refuse(w, 409, "Server files are not available on this host");
    }
    auto p = ensureSession(req->server_id);
    if (!p) return refuse(w, 503, "Host account or server changed; please retry");

    Status st = Ok();
    const std::string& action = req->action;
    if (action == "start") {
      detail::refreshStartScript(*p);
      st = p->Start();
    } else if (action == "stop") {
      st = p->Stop();
    } else if (action == "restart") {
      detail::refreshStartScript(*p);
      st = p->Restart();
    } else if (action == "kill") {
      st = p->Kill();
    } else if (action == "command") {
      st = p->SendCommand(req->command);
    } else {
      return refuse(w, 400, "Unknown action");
    }
    if (!st) return refuse(w, 500, st.error().What());
    w.WriteHeader(204);
  };
}

}  // namespace kv::webpanel
