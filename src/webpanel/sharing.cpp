// The owner's sharing of a server: the accounts it is shared with and the seven permissions of
// each share. The account service keeps the shares; only the owner may see or change them.
#include "base/strings.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"
#include "webpanel/detail/schedules.h"

namespace kv::webpanel::detail {

namespace {

// Browser key and the account's field of each share permission, in the account's order.
struct ShareFlag {
  const char* key;
  std::int64_t api::Client::SharePermissions::*field;
  api::FlexInt api::SharedUser::*stored;
};
constexpr ShareFlag kShareFlags[] = {
    {"power", &api::Client::SharePermissions::power_actions, &api::SharedUser::can_power_actions},
    {"command", &api::Client::SharePermissions::send_commands, &api::SharedUser::can_send_commands},
    {"files", &api::Client::SharePermissions::file_access, &api::SharedUser::can_file_access},
    {"schedules", &api::Client::SharePermissions::schedules, &api::SharedUser::can_schedules},
    {"plugins", &api::Client::SharePermissions::plugins, &api::SharedUser::can_plugins},
    {"database", &api::Client::SharePermissions::database, &api::SharedUser::can_database},
    {"backups", &api::Client::SharePermissions::backups, &api::SharedUser::can_backups},
};

base::Json sharingBody(const net::Request& req) {
  auto j = base::ParseJsonBounded(req.body);
  return j && j->is_object() ? *j : base::Json::object();
}

// Only the JSON value true grants a permission: 1, "true" and a missing key grant nothing.
api::Client::SharePermissions sharePermsFrom(const base::Json& body) {
  api::Client::SharePermissions p;
  for (const auto& f : kShareFlags) {
    auto it = body.find(f.key);
    p.*f.field = it != body.end() && it->is_boolean() && it->get<bool>() ? 1 : 0;
  }
  return p;
}

std::int64_t sharingShareID(const base::Json& body) {
  auto it = body.find("shareId");
  if (it == body.end() || !it->is_number()) return 0;
  if (it->is_number_float()) {
    double v = it->get<double>();
    // A fraction is cut off; a number beyond the id range names no share.
    return v > -9.2e18 && v < 9.2e18 ? static_cast<std::int64_t>(v) : 0;
  }
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return 0;
  return it->get<std::int64_t>();
}

std::string sharingFailure(const Result<api::BaseResp>& reply, std::string_view fallback) {
  if (!reply) return reply.error().What().empty() ? std::string(fallback) : reply.error().What();
  if (!reply->error.empty()) return reply->error;
  return std::string(fallback);
}

}  // namespace

SharingRoutes::SharingRoutes(host::Host& host) : host_(host) {}

void SharingRoutes::Register(RouteTable& t) {
  t.Add("GET /api/server/{id}/users", RouteGate::Server(&host::PanelPerms::users, "Owner only."),
        [this](auto& req, auto& w, auto& caller) { handleUsersList(req, w, caller); });
  t.Add("POST /api/server/{id}/users/add",
        RouteGate::Server(&host::PanelPerms::users, "Owner only."),
        [this](auto& req, auto& w, auto& caller) { handleUserAdd(req, w, caller); });
  t.Add("POST /api/server/{id}/users/update",
        RouteGate::Server(&host::PanelPerms::users, "Owner only."),
        [this](auto& req, auto& w, auto& caller) { handleUserUpdate(req, w, caller); });
  t.Add("POST /api/server/{id}/users/remove",
        RouteGate::Server(&host::PanelPerms::users, "Owner only."),
        [this](auto& req, auto& w, auto& caller) { handleUserRemove(req, w, caller); });
}

void SharingRoutes::handleUsersList(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  if (!host_.Client()) return writeError(w, 502, "Failed to load users.");
  auto shares = host_.Client()->GetSharedUsers(w.Ctx(), caller.id);
  if (!shares || !shares->OK()) return writeError(w, 502, "Failed to load users.");
  base::OrderedJson users = base::OrderedJson::array();
  for (const auto& s : shares->shared_users) {
    base::OrderedJson u = {{"shareId", s.share_id.Int()}, {"email", s.email}};
    for (const auto& f : kShareFlags) u[f.key] = (s.*f.stored).Int() == 1;
    users.push_back(std::move(u));
  }
  writeJSON(w, 200, {{"users", std::move(users)}});
}

void SharingRoutes::handleUserAdd(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  if (!host_.Client()) return writeError(w, 502, "Failed to load users.");
  auto body = sharingBody(req);
  std::string email;
  if (auto it = body.find("email"); it != body.end() && it->is_string()) {
    email = std::string(base::TrimSpace(it->get<std::string>()));
  }
  if (email.empty()) return writeError(w, 400, "Email is required.");
  auto reply =
      host_.Client()->ShareServer(w.Ctx(), caller.id, email, sharePermsFrom(body));
  if (!reply || !reply->OK()) return writeError(w, 400, sharingFailure(reply, "Couldn't share."));
  writeOK(w);
}

void SharingRoutes::handleUserUpdate(net::Request& req, net::ResponseWriter& w, const Caller&) {
  if (!host_.Client()) return writeError(w, 502, "Failed to load users.");
  auto body = sharingBody(req);
  auto reply = host_.Client()->UpdateSharePermissions(w.Ctx(), sharingShareID(body),
                                                      sharePermsFrom(body));
  if (!reply || !reply->OK()) return writeError(w, 400, sharingFailure(reply, "Update failed."));
  writeOK(w);
}

void SharingRoutes::handleUserRemove(net::Request& req, net::ResponseWriter& w, const Caller&) {
  if (!host_.Client()) return writeError(w, 502, "Failed to load users.");
  auto body = sharingBody(req);
  auto reply = host_.Client()->UnshareServer(w.Ctx(), sharingShareID(body));
  if (!reply || !reply->OK()) return writeError(w, 400, sharingFailure(reply, "Remove failed."));
  writeOK(w);
}

}  // namespace kv::webpanel::detail
