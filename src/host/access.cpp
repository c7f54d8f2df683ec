// Who the host account is, what a caller may do on a server, and the two access gates.
#include "base/strings.h"
#include "host/host.h"
#include "host/servers.h"

namespace kv::host {

namespace {

bool granted(const api::FlexInt& v) { return v.Int() == 1; }

std::unexpected<Refusal> refuseAccess(int status, std::string text) {
  return std::unexpected(Refusal{status, std::move(text)});
}

}  // namespace

PanelPerms PanelPerms::All() {
  return {.owner = true,
          .power = true,
          .command = true,
          .files = true,
          .schedules = true,
          .plugins = true,
          .database = true,
          .users = true,
          .backups = true};
}

bool PanelPerms::Any() const {
  return owner || power || command || files || schedules || plugins || database || users || backups;
}

base::OrderedJson PanelPerms::ToJson() const {
  return {{"owner", owner},       {"power", power},         {"command", command},
          {"files", files},       {"schedules", schedules}, {"plugins", plugins},
          {"database", database}, {"users", users},         {"backups", backups}};
}

std::int64_t Host::HostAccountID(const Context& ctx) {
  if (!client_ || client_->Token().empty()) return 0;
  std::uint64_t gen = client_->Generation();
  {
    std::lock_guard lk(mu_);
    if (host_user_id_ > 0 && host_identity_generation_ == gen) return host_user_id_;
  }
  auto me = client_->GetMe(ctx);
  if (!me || !me->success || !me->user || me->user->id.Int() <= 0) return 0;
  if (client_->Generation() != gen) return 0;
  std::lock_guard lk(mu_);
  host_user_id_ = me->user->id.Int();
  host_identity_generation_ = gen;
  return host_user_id_;
}

std::optional<PanelSession> Host::OwnerSession(const Context& ctx) {
  std::int64_t id = HostAccountID(ctx);
  if (id <= 0) return std::nullopt;
  return PanelSession{.user_id = id, .email = client_->Email(), .is_owner = true};
}

bool Host::CurrentFarwireOwner(const std::string& email) const {
  if (!client_) return false;
  std::string_view want = base::TrimSpace(email);
  if (want.empty()) return false;
  return base::EqualFold(want, base::TrimSpace(client_->Email()));
}

PanelPerms Host::ResolvePermsContext(const Context& ctx, const PanelSession* session,
                                     std::int64_t id) {
  if (session == nullptr || session->user_id <= 0) return {};
  if (session->is_owner) return PanelPerms::All();
  if (!client_) return {};
  auto shares = client_->GetSharedUsers(ctx, id);
  if (!shares || !shares->success) return {};
  for (const auto& share : shares->shared_users) {
    std::int64_t shared = share.shared_user_id.Int();
    std::int64_t user = share.user_id.Int();
    std::int64_t account = shared;
    if (shared > 0 && user > 0 && shared != user) continue;
    if (shared <= 0) account = user;
    if (account <= 0 || account != session->user_id) continue;
    return {.power = granted(share.can_power_actions),
            .command = granted(share.can_send_commands),
            .files = granted(share.can_file_access),
            .schedules = granted(share.can_schedules),
            .plugins = granted(share.can_plugins),
            .database = granted(share.can_database),
            .backups = granted(share.can_backups)};
  }
  return {};
}

Gate Host::AuthorizeAccountServer(const Context& ctx, const std::optional<PanelSession>& session,
                                  std::string_view id_text) {
  if (!session) return refuseAccess(401, "Not authenticated.");
  auto id = ParseServerID(id_text);
  if (!id) return refuseAccess(400, "Bad server id.");
  if (!ServerByID(*id)) {
    (void)RefreshCatalogueContext(ctx);
    if (!ServerByID(*id)) return refuseAccess(404, "Server not found in this account.");
  }
  auto perms = ResolvePermsContext(ctx, &*session, *id);
  if (!perms.Any()) return refuseAccess(403, "Forbidden.");
  return Access{.session = *session, .id = *id, .perms = perms};
}

Gate Host::Authorize(const Context& ctx, const std::optional<PanelSession>& session,
                     std::string_view id) {
  auto access = AuthorizeAccountServer(ctx, session, id);
  if (!access) return access;
  auto s = ServerByID(access->id);
  if (s && !IsOnAnotherDevice(*s)) {
    if (ServerFolderExists(s->path)) return access;
    return refuseAccess(409,
                        "This server's folder is not available on this host. You can remove its "
                        "account entry from the server list.");
  }
  return refuseAccess(
      409,
      "This server belongs to another device. Open its host panel or claim it before "
      "managing it here.");
}

}  // namespace kv::host
