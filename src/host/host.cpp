#include "host/host.h"

#include "base/strings.h"
#include "local/server_settings.h"
#include "netdiag/lan.h"

namespace kv::host {

namespace {

std::shared_ptr<session::Store> storeOf(std::shared_ptr<session::Store> given,
                                        const std::shared_ptr<api::Client>& client) {
  if (given) return given;
  return client ? client->Store() : std::make_shared<session::Store>();
}

}  // namespace

Host::Host(std::shared_ptr<api::Client> client, std::shared_ptr<local::Manager> manager,
           Options opts)
    : client_(std::move(client)),
      mgr_(std::move(manager)),
      registry_(opts.tunnels ? std::move(opts.tunnels) : std::make_shared<tunnel::Registry>(mgr_)),
      control_(opts.control ? std::move(opts.control)
                            : std::make_shared<LocalControl>(mgr_, registry_, client_)),
      activity_(opts.activity ? std::move(opts.activity) : std::make_shared<tunnel::ActivityLog>()),
      clock_(std::move(opts.clock)),
      store_(storeOf(std::move(opts.store), client_)),
      lan_ipv4_(opts.lan_ipv4
                    ? std::move(opts.lan_ipv4)
                    : [lan = std::make_shared<netdiag::LanAddress>()] { return lan->Get(); }),
      reachability_(*this, std::move(opts.reachability)),
      tunnels_(*this, opts.server_tunnels),
      integrations_(*this),
      service_jobs_(*this, opts.service_jobs) {
  registry_->SetAccountClient(client_);
}

Host::~Host() { tasks_.Close(); }

std::string Host::LanIPv4() const { return lan_ipv4_(); }

void Host::spawn(std::function<void(const Context&)> fn) { (void)tasks_.Spawn(std::move(fn)); }

bool Host::HasSession(std::int64_t id) const { return mgr_ && id > 0 && mgr_->Get(id) != nullptr; }

bool Host::IsRunning(std::int64_t id) const {
  if (!mgr_ || id <= 0) return false;
  auto p = mgr_->Get(id);
  return p && p->IsRunning();
}

std::optional<long long> Host::UptimeSeconds(std::int64_t id) const {
  if (!mgr_ || id <= 0) return std::nullopt;
  auto p = mgr_->Get(id);
  if (!p) return std::nullopt;
  long long up = p->UptimeSeconds();
  if (up < 0) return std::nullopt;
  return up;
}

std::shared_ptr<local::Process> Host::EnsureSession(std::int64_t id) {
  if (!mgr_ || id <= 0) return nullptr;
  auto s = ServerByID(id);
  if (!s || !LocalServerAvailable(*s)) return nullptr;
  return mgr_->GetOrCreate(id, s->path, s->game_slug, static_cast<int>(s->port.Int()));
}

api::Server Host::ReconcileServerPort(api::Server s) {
  std::int64_t id = s.id.Int();
  if (id <= 0) return s;
  int configured =
      local::ConfiguredServerPort(*store_, id, s.path, s.game_slug, static_cast<int>(s.port.Int()));
  if (configured < 1 || configured > 65535 || configured == s.port.Int()) return s;
  s.port = configured;
  {
    std::lock_guard lk(mu_);
    if (auto it = catalogue_.find(id); it != catalogue_.end()) it->second = s;
  }
  if (client_) {
    spawn([client = client_, id, configured](const Context& ctx) {
      (void)client->UpdateServer(ctx, id, base::Json{{"port", configured}});
    });
  }
  return s;
}

void Host::EnableHostSessionSync() { sync_host_session_.store(true); }

Status Host::SyncHostSession() {
  std::lock_guard sync(session_sync_mu_);
  if (!client_) return Ok();
  std::string before = client_->Email();
  auto changed = client_->ReloadSession();
  if (!changed) return Fail(changed.error());
  if (!*changed) return Ok();
  tunnels_.CancelJobs(false);
  {
    std::lock_guard lk(mu_);
    catalogue_.clear();
    cat_at_.reset();
    host_user_id_ = 0;
  }
  // A new token for the same account keeps the tunnels; another account must not inherit
  // them.
  if (!base::EqualFold(before, client_->Email())) registry_->StopFarwireTunnels();
  return Ok();
}

void Host::SetPanelPort(std::function<int()> port) {
  std::lock_guard lk(panel_mu_);
  panel_port_ = std::move(port);
}

int Host::PanelPort() const {
  {
    // Held while asking, so that a panel going away waits for the answer.
    std::lock_guard lk(panel_mu_);
    if (panel_port_) return panel_port_();
  }
  return store_->GetPrefInt("webpanel_port", kDefaultPanelPort).value_or(kDefaultPanelPort);
}

}  // namespace kv::host
