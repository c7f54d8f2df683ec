// The host account's server catalogue and the access gates of the per-server routes.
#include "base/strings.h"
#include "webpanel/detail/panel.h"
#include "webpanel/service.h"

namespace kv::webpanel {

namespace {

using detail::writeError;

constexpr auto kCatalogFresh = std::chrono::seconds(4);

bool granted(const api::FlexInt& v) { return v.Int() == 1; }

}  // namespace

Status Service::refreshCatalogContext(const Context& ctx) {
  if (!client_) return Fail("could not refresh the account server list");
  std::uint64_t gen = client_->Generation();
  {
    std::lock_guard lk(mu_);
    if (catalog_generation_ == gen && cat_at_ &&
        std::chrono::steady_clock::now() - *cat_at_ < kCatalogFresh) {
      return Ok();
    }
  }
  auto list = client_->GetServers(ctx);
  if (!list) return Fail(list.error());
  if (!list->success) return Fail("could not refresh the account server list");
  std::map<std::int64_t, api::Server> next;
  for (const auto& s : list->servers) {
    if (s.id.Int() > 0) next[s.id.Int()] = s;
  }
  std::uint64_t now_gen = client_->Generation();
  std::lock_guard lk(mu_);
  if (now_gen != gen) return Fail("host account changed while refreshing servers; retry");
  catalog_ = std::move(next);
  catalog_generation_ = gen;
  cat_at_ = std::chrono::steady_clock::now();
  return Ok();
}

std::optional<api::Server> Service::serverByID(std::int64_t id) {
  std::uint64_t gen = client_ ? client_->Generation() : 0;
  std::lock_guard lk(mu_);
  if (gen != catalog_generation_) {
    catalog_.clear();
    cat_at_.reset();
  }
  auto it = catalog_.find(id);
  if (it == catalog_.end()) return std::nullopt;
  return it->second;
}

bool Service::isOnAnotherDevice(const api::Server& s) const {
  if (s.device_id.empty()) return false;
  std::string mine = client_ ? client_->DeviceID() : std::string();
  return !base::EqualFold(s.device_id, mine);
}

bool Service::localServerAvailable(const api::Server& s) const {
  return !isOnAnotherDevice(s) && detail::serverFolderExists(s.path);
}

std::shared_ptr<local::Process> Service::ensureSession(std::int64_t id) {
  if (!mgr_ || id <= 0) return nullptr;
  auto s = serverByID(id);
  if (!s || !localServerAvailable(*s)) return nullptr;
  return mgr_->GetOrCreate(id, s->path, s->game_slug, static_cast<int>(s->port.Int()));
}

PanelPerms Service::resolvePermsContext(const Context& ctx, const PanelSession* session,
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

std::optional<Access> Service::authorizeAccountServer(net::Request& req, net::ResponseWriter& w) {
  auto s = resolveSession(req);
  if (!s) {
    writeError(w, 401, "Not authenticated.");
    return std::nullopt;
  }
  auto id = detail::parseServerID(req.Param("id"));
  if (!id) {
    writeError(w, 400, "Bad server id.");
    return std::nullopt;
  }
  if (!serverByID(*id)) {
    (void)refreshCatalogContext(w.Ctx());
    if (!serverByID(*id)) {
      writeError(w, 404, "Server not found in this account.");
      return std::nullopt;
    }
  }
  auto perms = resolvePermsContext(w.Ctx(), &*s, *id);
  if (!perms.Any()) {
    writeError(w, 403, "Forbidden.");
    return std::nullopt;
  }
  return Access{.session = std::move(*s), .id = *id, .perms = perms};
}

std::optional<Access> Service::authorize(net::Request& req, net::ResponseWriter& w) {
  auto access = authorizeAccountServer(req, w);
  if (!access) return std::nullopt;
  auto s = serverByID(access->id);
  if (s && !isOnAnotherDevice(*s)) {
    if (detail::serverFolderExists(s->path)) return access;
    writeError(w, 409,
               "This server's folder is not available on this host. You can remove its account "
               "entry from the server list.");
    return std::nullopt;
  }
  writeError(w, 409,
             "This server belongs to another device. Open its host panel or claim it before "
             "managing it here.");
  return std::nullopt;
}

}  // namespace kv::webpanel
