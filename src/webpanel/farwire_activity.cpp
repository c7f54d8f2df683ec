// A server's tunnel activity: the lines of its current tunnel and the general lines, read and
// cleared by the owner. Every answer belongs to the account signed in when the request began;
// when the sign-in changes meanwhile nothing is shown or cleared.
#include <optional>

#include "api/client.h"
#include "base/strings.h"
#include "tunnel/activity.h"
#include "webpanel/detail/farwire.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr std::string_view kSessionChanged = "Session changed.";
constexpr std::size_t kMaxClearBody = 4096;

base::OrderedJson entryJson(const tunnel::ActivityEntry& e) {
  return {{"sequence", e.sequence},
          {"createdAt", formatTime(e.time_utc)},
          {"text", e.text},
          {"serverId", e.server_id > 0 ? base::OrderedJson(e.server_id) : base::OrderedJson()},
          {"tunnelId", e.tunnel_id},
          {"general", e.is_general}};
}

// The request comes from a page of this very host: an http(s) Origin without user information
// whose host is the request's Host, and no cross-site fetch.
bool sameOrigin(const net::Request& req) {
  std::string origin = req.Header("Origin");
  if (origin.empty() || req.Header("Sec-Fetch-Site") == "cross-site") return false;
  auto sep = origin.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = base::ToLower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string rest = origin.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  // Only a path of "/" may follow the host.
  std::string tail = rest.substr(authority.size());
  if (!tail.empty() && tail != "/") return false;
  return base::EqualFold(authority, req.Header("Host"));
}

// Whether the request carries a body to read: a length above 0, or one sent chunked (whose
// length is not announced). A request with neither header has none.
bool bodyAnnounced(const net::Request& req) {
  std::string length(base::TrimSpace(req.Header("Content-Length")));
  if (!length.empty()) return base::ParseInt(length).value_or(1) != 0;
  return !req.Header("Transfer-Encoding").empty();
}

// The clear's body: {"tunnelId": optional text}, other keys ignored; nothing for a body that is
// not such an object.
std::optional<std::optional<std::string>> clearBody(std::string_view body) {
  if (body.size() > kMaxClearBody) return std::nullopt;
  auto j = base::ParseJsonBounded(body);
  if (!j || !j->is_object()) return std::nullopt;
  std::optional<std::string> tunnel_id;
  for (const auto& [key, v] : j->items()) {
    if (!base::EqualFold(key, "tunnelId")) continue;
    if (v.is_null()) continue;
    if (!v.is_string()) return std::nullopt;
    tunnel_id = v.get<std::string>();
  }
  return tunnel_id;
}

}  // namespace

FarwireActivityRoutes::FarwireActivityRoutes(host::Host& host) : host_(host) {}

void FarwireActivityRoutes::Register(RouteTable& t) {
  t.Add("GET /api/server/{id}/farwire/activity", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleFarwireActivity(req, w, caller); });
  t.Add("POST /api/server/{id}/farwire/activity/clear", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleClearFarwireActivity(req, w, caller); });
}

ActivityAllocation FarwireActivityRoutes::farwireActivityAllocation(const Context& ctx,
                                                                    std::int64_t server_id) {
  ActivityAllocation out;
  const auto& client = host_.Client();
  if (!client) return out;
  auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  auto t = client->GetServerTunnel(limited, server_id, "server");
  if (!t || !t->success) return out;
  out.tunnel_id = base::TrimSpace(t->tunnel_id);
  if (out.tunnel_id.empty()) out.tunnel_id = base::TrimSpace(t->farwire_id);
  if (out.tunnel_id.empty()) return out;
  std::string status = base::ToLower(base::TrimSpace(t->status));
  out.active = !(status == "deleted" || status == "stopped" || status == "suspended" ||
                 status == "disabled" || status == "inactive");
  return out;
}

void FarwireActivityRoutes::handleFarwireActivity(net::Request&, net::ResponseWriter& w,
                                                  const Caller& caller) {
  const auto& client = host_.Client();
  if (!client || client->Generation() != caller.account_generation) {
    return writeError(w, 401, kSessionChanged);
  }
  const auto& registry = *host_.TunnelRegistry();
  auto owner = tunnel::CaptureActivityOwner(registry);
  if (owner.id.empty()) return writeError(w, 401, kSessionChanged);

  auto alloc = farwireActivityAllocation(w.Ctx(), caller.id);
  base::OrderedJson logs = base::OrderedJson::array();
  if (alloc.active) {
    for (const auto& e : host_.Activity()->ForTunnel(registry, caller.id, alloc.tunnel_id, owner)) {
      logs.push_back(entryJson(e));
    }
  }
  if (tunnel::CaptureActivityOwner(registry) != owner) {
    return writeError(w, 401, kSessionChanged);
  }
  w.SetHeader("Cache-Control", "private, no-store");
  writeJSON(w, 200,
            {{"configured", !alloc.tunnel_id.empty()},
             {"active", alloc.active},
             {"currentTunnelId", alloc.tunnel_id},
             {"logs", std::move(logs)}});
}

void FarwireActivityRoutes::handleClearFarwireActivity(net::Request& req, net::ResponseWriter& w,
                                                       const Caller& caller) {
  const auto& client = host_.Client();
  if (!client || client->Generation() != caller.account_generation) {
    return writeError(w, 401, kSessionChanged);
  }
  const auto& registry = *host_.TunnelRegistry();
  auto owner = tunnel::CaptureActivityOwner(registry);
  if (owner.id.empty()) return writeError(w, 401, kSessionChanged);
  if (!sameOrigin(req)) return writeError(w, 403, "Invalid origin.");

  std::optional<std::string> named;
  if (bodyAnnounced(req)) {
    auto body = clearBody(req.body);
    if (!body) return writeError(w, 400, "Invalid request.");
    named = std::move(*body);
  }
  auto alloc = farwireActivityAllocation(w.Ctx(), caller.id);
  if (!alloc.active || (named && *named != alloc.tunnel_id)) {
    return writeError(w, 409, "Could not verify access to these logs. Refresh and try again.");
  }
  if (!host_.Activity()->ClearForTunnel(registry, caller.id, alloc.tunnel_id, owner)) {
    return writeError(w, 401, kSessionChanged);
  }
  w.SetHeader("Cache-Control", "private, no-store");
  writeOK(w);
}

}  // namespace kv::webpanel::detail
