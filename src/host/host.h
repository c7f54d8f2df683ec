// This PC's servers as the account signed in on it (the host account) sees them. One Host per
// process, built by the run mode and handed to the web panel, the daemon's control channel and
// the terminal UI. It keeps a short-lived copy of the host account's server list (the
// catalogue), decides who may do what on which server, follows the host's session file in the
// daemon, holds the server control the front ends act through, and owns the reachability
// publisher, the service-tunnel restorer and the cached integration states.
//
// Every method may be called from any thread. No lock is held across a network call, a file
// write or a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "host/access.h"
#include "host/create.h"
#include "host/integrations.h"
#include "host/reachability.h"
#include "host/server_control.h"
#include "host/service_jobs.h"
#include "host/tunnels.h"
#include "local/manager.h"
#include "session/store.h"
#include "tunnel/activity.h"
#include "tunnel/registry.h"

namespace kv::host {

// The web panel's port when no panel of this process tells its own.
inline constexpr int kDefaultPanelPort = 8090;

struct HostOptions {
  std::shared_ptr<const base::Clock> clock = base::SystemClock();
  std::function<std::string()> lan_ipv4;  // null: the address of the default route, kept 30 s
  ReachabilitySettings reachability;
  ServerTunnelTiming server_tunnels;
  ServiceJobTiming service_jobs;
  // The tunnel registry beside the manager; null: one of the Host's own over the manager.
  std::shared_ptr<tunnel::Registry> tunnels;
  // What the tunnels of this process did; null: a log of the Host's own, which nothing fills.
  std::shared_ptr<tunnel::ActivityLog> activity;
  // What the front ends act through; null: this process's own servers and tunnels.
  std::shared_ptr<ServerControl> control;
  // The session and preference store; null: the account client's (one of the Host's own
  // without a client).
  std::shared_ptr<session::Store> store;
};

class Host {
 public:
  using Options = HostOptions;

  // Gives the tunnel registry the account client. Either pointer may be null. Starts nothing.
  Host(std::shared_ptr<api::Client> client, std::shared_ptr<local::Manager> manager,
       Options opts = {});
  // Cancels and joins the Host's background work.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::shared_ptr<api::Client>& Client() const { return client_; }
  const std::shared_ptr<local::Manager>& Manager() const { return mgr_; }
  // Never null.
  const std::shared_ptr<tunnel::Registry>& TunnelRegistry() const { return registry_; }
  // What the tunnels did; never null.
  const std::shared_ptr<tunnel::ActivityLog>& Activity() const { return activity_; }
  // The server control of the front ends (the daemon's in client mode); never null.
  const std::shared_ptr<ServerControl>& Control() const { return control_; }
  // The wall clock's time, and the clock itself for what the Host hands it to.
  std::chrono::system_clock::time_point Now() const { return clock_->WallNow(); }
  const std::shared_ptr<const base::Clock>& Clock() const { return clock_; }
  // The session and preference store of the front ends; never null.
  const std::shared_ptr<session::Store>& Store() const { return store_; }
  // This PC's LAN IPv4 address, or "" when it has none.
  std::string LanIPv4() const;

  // --- The catalogue: the host account's servers, reloaded when older than 4 s ---

  // Reloads the list unless the copy is younger than 4 s and of the current account.
  Status RefreshCatalogueContext(const Context& ctx);
  // The entry of a server (a copy); never loads. A change of the host account empties the
  // catalogue first.
  std::optional<api::Server> ServerByID(std::int64_t id);
  // Every entry, by id, after a refresh; the refresh's error when it fails.
  Result<std::vector<api::Server>> Catalogue(const Context& ctx);
  // The entries that this PC manages (none names another device), after a refresh.
  Result<std::vector<api::Server>> ServersHere(const Context& ctx);
  // Writes an entry the account has accepted (a claim) into the catalogue.
  void StoreServer(const api::Server& s);
  // Drops a deleted server from the catalogue.
  void ForgetServer(std::int64_t id);
  // The server is in the catalogue of account generation `generation`, which is still the
  // current one, and is not another device's.
  bool CataloguedHere(std::int64_t id, std::uint64_t generation);

  // --- One server on this PC ---

  // The entry names a device and it is not this PC.
  bool IsOnAnotherDevice(const api::Server& s) const;
  // On this PC and its folder exists.
  bool LocalServerAvailable(const api::Server& s) const;
  // The runtime record of a catalogue server that is available on this PC, made when needed;
  // null otherwise.
  std::shared_ptr<local::Process> EnsureSession(std::int64_t id);
  // A runtime record exists. Never makes one.
  bool HasSession(std::int64_t id) const;
  // A runtime record exists and its process runs. Never makes a record.
  bool IsRunning(std::int64_t id) const;
  // Seconds the server has run, or nothing when it has no record or does not run.
  std::optional<long long> UptimeSeconds(std::int64_t id) const;
  // The entry with the port its own configuration names; a change is written back to the
  // catalogue and, in the background, to the account.
  api::Server ReconcileServerPort(api::Server s);

  // --- Who may do what ---

  // The user id of the account signed in on this PC; 0 when signed out or unknown.
  std::int64_t HostAccountID(const Context& ctx);
  // The host account as a caller of its own (the terminal): the owner. Nothing while signed
  // out or while its profile cannot be read.
  std::optional<PanelSession> OwnerSession(const Context& ctx);
  // `email` is the host account's, ignoring surrounding blanks and letter case.
  bool CurrentFarwireOwner(const std::string& email) const;
  PanelPerms ResolvePermsContext(const Context& ctx, const PanelSession* session, std::int64_t id);
  // The access gates of the per-server operations. AuthorizeAccountServer: signed in, the
  // server is in the host account, some permission. Authorize: also managed on this PC, with
  // its folder present. `id` is the server id as the caller wrote it.
  Gate AuthorizeAccountServer(const Context& ctx, const std::optional<PanelSession>& session,
                              std::string_view id);
  Gate Authorize(const Context& ctx, const std::optional<PanelSession>& session,
                 std::string_view id);

  // --- The host's session file ---

  // The daemon: the session file is followed before every sign-in and session lookup. Call
  // before serving.
  void EnableHostSessionSync();
  bool SyncsHostSession() const { return sync_host_session_.load(); }
  // Reloads the stored session into the account client; when the account changed, forgets
  // everything that belonged to the previous one. One sync at a time.
  Status SyncHostSession();

  // --- The web panel of this process ---

  // Where the panel's port is read; null when no panel serves from this process.
  void SetPanelPort(std::function<int()> port);
  // The panel's port, or the preference webpanel_port (8090 by default) without a panel.
  int PanelPort() const;

  Publisher& Reachability() { return reachability_; }
  TunnelRestorer& Tunnels() { return tunnels_; }
  IntegrationCache& Integrations() { return integrations_; }
  // The jobs of the host's own service tunnels.
  ServiceTunnelJobs& ServiceJobs() { return service_jobs_; }
  // Folders that creates of this process are installing into.
  CreateFolders& Creates() { return creates_; }

 private:
  friend class Publisher;
  friend class TunnelRestorer;
  friend class IntegrationCache;

  // Runs `fn` on a thread the Host owns, joined before the Host goes.
  void spawn(std::function<void(const Context&)> fn);
  // The entries of the catalogue when it belongs to account generation `generation`.
  std::vector<api::Server> catalogueOf(std::uint64_t generation) const;
  // Notes the address published into a server's record, when the catalogue is still that
  // generation's.
  void notePublished(std::int64_t id, std::uint64_t generation, const std::string& url);

  const std::shared_ptr<api::Client> client_;
  const std::shared_ptr<local::Manager> mgr_;
  const std::shared_ptr<tunnel::Registry> registry_;
  const std::shared_ptr<ServerControl> control_;
  const std::shared_ptr<tunnel::ActivityLog> activity_;
  const std::shared_ptr<const base::Clock> clock_;
  const std::shared_ptr<session::Store> store_;
  const std::function<std::string()> lan_ipv4_;

  std::mutex session_sync_mu_;  // one host-session sync at a time
  std::atomic<bool> sync_host_session_{false};

  mutable std::mutex panel_mu_;
  std::function<int()> panel_port_;  // panel_mu_

  mutable std::mutex mu_;  // guards the fields below
  std::map<std::int64_t, api::Server> catalogue_;
  std::optional<std::chrono::steady_clock::time_point> cat_at_;
  std::uint64_t catalogue_generation_ = 0;
  std::int64_t host_user_id_ = 0;
  std::uint64_t host_identity_generation_ = 0;

  Publisher reachability_;
  TunnelRestorer tunnels_;
  IntegrationCache integrations_;
  CreateFolders creates_;
  ServiceTunnelJobs service_jobs_;

  base::TaskGroup tasks_;  // last: joined before the state above goes
};

}  // namespace kv::host
