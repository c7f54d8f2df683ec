#include "host/control.h"

#include <cstdint>
#include <optional>

#include "api/client.h"
#include "base/json.h"
#include "base/strings.h"
#include "host/host.h"
#include "host/power.h"
#include "host/servers.h"
#include "local/manager.h"
#include "service/control.h"

namespace kv::host {

namespace {

ControlReply refuse(int status, std::string text) { return {.status = status, .body = text}; }

struct ActionRequest {
  std::int64_t server_id = 0;  // "serverId"
  std::string action;          // "action"
  std::string command;         // "command"
};

// One JSON value; keys match without regard to case, missing keys and null keep the zero
// value, unknown keys are ignored, and a value of another type fails.
std::optional<ActionRequest> decodeAction(std::string_view body) {
  auto j = base::ParseJsonBounded(body);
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

ControlReply RunControlAction(Host& host, const Context& ctx, std::string_view account,
                              std::string_view body) {
  if (!host.SyncHostSession()) return refuse(503, "Could not reload host session");
  const auto& client = host.Client();
  const auto& mgr = host.Manager();
  if (!client || !mgr || client->Token().empty() ||
      !base::EqualFold(base::TrimSpace(client->Email()), base::TrimSpace(account))) {
    return refuse(403, "Host account changed; reopen Kestrova");
  }
  auto req = decodeAction(body);
  if (!req) return refuse(400, "Invalid action");

  if (req->action.starts_with("tunnel-")) {
    if (auto st = host.Tunnels().Action(ctx, req->action, req->command); !st) {
      return refuse(400, st.error().What());
    }
    return {};
  }
  if (req->server_id < 1) return refuse(400, "Invalid server");

  (void)host.RefreshCatalogueContext(ctx);
  auto server = host.ServerByID(req->server_id);
  if (!server) return refuse(404, "Server is not available on this host");

  if (req->action == "delete") {
    // The folder need not exist, and a record of another device goes too: the runtime then
    // deletes only the account's entry.
    auto del = host.Control()->Delete(ctx, *server);
    if (!del) return refuse(500, del.error().What());
    host.ForgetServer(req->server_id);
    base::OrderedJson out;
    out["filesRemoved"] = del->removed;
    out["warning"] = del->folder_error ? del->folder_error->What() : "";
    return {.status = 200, .body = base::DumpJson(out), .json = true};
  }

  if (!host.LocalServerAvailable(*server)) {
    return refuse(409, "Server files are not available on this host");
  }
  auto p = host.EnsureSession(req->server_id);
  if (!p) return refuse(503, "Host account or server changed; please retry");

  Status st = Ok();
  if (req->action == "command") {
    // One command is one line; a line break would hand the server several.
    if (!SingleLineCommand(req->command)) return refuse(400, "Invalid command");
    st = host.Control()->SendCommand(req->server_id, req->command);
  } else if (auto power = ParsePowerAction(req->action)) {
    st = host.Control()->Power(req->server_id, *power);
  } else {
    return refuse(400, "Unknown action");
  }
  if (!st) return refuse(500, st.error().What());
  return {};
}

net::Handler ControlHandler(Host& host, std::function<bool()> panel_listening) {
  return [&host, panel_listening = std::move(panel_listening)](net::Request& r,
                                                               net::ResponseWriter& w) {
    ControlReply reply;
    if (r.method == "GET" && r.path == "/ready") {
      reply = panel_listening && panel_listening() ? ControlReply{}
                                                   : refuse(503, "Web panel is not listening");
    } else if (r.method == "POST" && r.path == "/action") {
      reply = RunControlAction(host, w.Ctx(), r.Header(service::kAccountHeader), r.body);
    } else {
      reply = refuse(404, "404 page not found");
    }
    if (reply.json) return w.Reply(reply.status, reply.body, "application/json");
    if (reply.status >= 400) return service::ReplyControlError(w, reply.status, reply.body);
    w.WriteHeader(reply.status);
  };
}

}  // namespace kv::host
