// The web panel: one Service per process, built by the command line and kept for the life of
// the process. It serves the panel's HTTP API and the embedded browser front-end on every
// interface of the PC (plain HTTP), keeps the signed-in browsers (panel sessions), a short-lived
// copy of the host account's server list (the catalogue) and decides per request who may do
// what on which server. In external-host mode (the terminal UI in front of a daemon) it serves
// nothing and only reads and writes the port preference.
//
// Every method may be called from any thread. Locks, in the order they may be taken:
// lifecycle_mu_ (Start, Stop, SetPort), then session_storage_mu_ (the sessions file), then mu_
// (the fields); none is held across a network call, a file write or a wait.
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
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "local/manager.h"
#include "net/http_server.h"

namespace kv::base {
class EmbeddedFS;
}

namespace kv::webpanel {

inline constexpr int kDefaultPort = 8090;
// The session cookie and how long a panel session lives, counted from its sign-in.
inline constexpr std::string_view kSessionCookie = "kvp_sid";
inline constexpr std::chrono::seconds kSessionLifetime{7 * 24 * 3600};

// One signed-in browser.
struct PanelSession {
  // Hex SHA-256 of the cookie value: the cookie is the secret, so only its digest is kept
  // (in memory and in the sessions file) and a cookie is looked up by its digest.
  std::string id;
  std::int64_t user_id = 0;  // a session without a positive id is invalid
  std::string email;
  bool is_owner = false;  // the host account's session; recomputed on every lookup
  std::string token;      // the account's own bearer token; never written to the file
  std::optional<api::User> profile;
  std::chrono::system_clock::time_point at{};  // sign-in
};

// What one panel session may do on one server.
struct PanelPerms {
  bool owner = false;
  bool power = false;
  bool command = false;
  bool files = false;
  bool schedules = false;
  bool plugins = false;
  bool database = false;
  bool users = false;
  bool backups = false;

  static PanelPerms All();
  bool Any() const;
  // The nine flags under their keys, in the order above.
  base::OrderedJson ToJson() const;
};

// What a passed access gate hands the handler.
struct Access {
  PanelSession session;
  std::int64_t id = 0;
  PanelPerms perms;
};

class Service {
 public:
  using SystemClock = std::chrono::system_clock;

  // A port of 0 or less becomes 8090. Gives the manager the account client. Starts nothing.
  // Either pointer may be null.
  Service(std::shared_ptr<api::Client> client, std::shared_ptr<local::Manager> manager, int port);
  // Stops the panel and waits for its background work.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The Service built most recently and still alive, or null.
  static Service* Current();

  // Marks this object as the front of a daemon's panel: it then serves nothing itself. Call
  // before Start.
  void SetExternalHost();
  // The daemon: follow the host's session file before every sign-in and session lookup. Call
  // before Start.
  void EnableHostSessionSync();

  // Loads the stored panel sessions and serves on every interface at Port(); a second call
  // only reloads the sessions. A listen failure is returned unchanged.
  Status Start();
  // Starts on a listener the caller opened (tests take port 0 this way).
  Status StartWithListener(net::Listener listener);
  // Graceful shutdown: up to 3 s for requests in flight.
  void Stop();
  int Port() const;
  // Moves a running panel without a gap: the new port is held before the old one closes. A
  // port that cannot be bound leaves the panel where it was.
  Status SetPort(int port);
  bool IsRunning() const;

  // "http://" + the LAN address (or "localhost") + ":" + Port().
  std::string LocalURL() const;
  // The panel's address through its tunnel (while the tunnel runs on this PC) or the public
  // IP; "" while none is known. Never touches the network.
  std::string RemoteURL() const;
  // Publishes the panel's reachable address to the account once, in the calling thread.
  void PublishReachability();
  // RemoteURL when known, else LocalURL.
  std::string BaseURL() const;

  // Reloads the stored session into the account client; when the account changed, forgets
  // everything that belonged to the previous one.
  Status SyncHostSession();
  // Restores the account's service tunnels now and every 20 s until `ctx` ends.
  void RestoreDaemonTunnels(const Context& ctx);
  // The handler of the daemon's control channel.
  net::Handler DaemonHandler();

  // --- Shared with every panel handler and the control-channel handler ---

  const std::shared_ptr<api::Client>& client() const { return client_; }
  const std::shared_ptr<local::Manager>& manager() const { return mgr_; }

  // The catalogue entry of a server (a copy); never loads. A change of the host account
  // empties the catalogue first.
  std::optional<api::Server> serverByID(std::int64_t id);
  // Reloads the host account's server list unless the copy is younger than 4 s.
  Status refreshCatalogContext(const Context& ctx);
  // The entry names a device and it is not this PC.
  bool isOnAnotherDevice(const api::Server& s) const;
  // On this PC and its folder exists.
  bool localServerAvailable(const api::Server& s) const;
  // The runtime record of a catalogue server that is available on this PC, made when needed;
  // null otherwise.
  std::shared_ptr<local::Process> ensureSession(std::int64_t id);
  // A runtime record exists and its process runs. Never makes a record.
  bool isRunning(std::int64_t id) const;
  // Seconds the server has run, or nothing when it has no record or does not run.
  std::optional<long long> uptimeSeconds(std::int64_t id) const;
  // Remembers (or, for "", forgets) the public address of a server's game tunnel.
  void rememberGameTunnelAddress(std::int64_t id, const std::string& address);
  // The entry with the port its own configuration names; a change is written back to the
  // catalogue and, in the background, to the account.
  api::Server reconcileServerPort(api::Server s);

  // The request's panel session (a copy), with its owner flag worked out now.
  std::optional<PanelSession> resolveSession(const net::Request& req);
  // The user id of the account signed in on this PC; 0 when signed out or unknown.
  std::int64_t hostAccountID(const Context& ctx);
  PanelPerms resolvePermsContext(const Context& ctx, const PanelSession* session, std::int64_t id);
  // The access gates of the per-server routes. On refusal they have written the reply.
  // authorizeAccountServer: signed in, the server is in the host account, some permission.
  std::optional<Access> authorizeAccountServer(net::Request& req, net::ResponseWriter& w);
  // authorize: also managed on this PC, with its folder present.
  std::optional<Access> authorize(net::Request& req, net::ResponseWriter& w);

  // Replaces the clock of the panel sessions.
  void SetClockForTesting(std::function<SystemClock::time_point()> now);

 private:
  // The route table: every pattern of the panel, guarded, with the front-end behind "/".
  net::Router routes();
  Status start(std::optional<net::Listener> prepared);
  // The parts of start and stop beside the HTTP server: scheduler, boot task, tunnel jobs.
  void startBackground();
  void stopBackground();
  void stop();
  SystemClock::time_point now() const;
  // Runs `fn` on a thread the Service owns and joins before it goes away.
  void spawn(std::function<void(const Context&)> fn);

  // Routes of the panel core.
  void handleStatic(net::Request& req, net::ResponseWriter& w);
  void handleLogin(net::Request& req, net::ResponseWriter& w);
  void handleLogout(net::Request& req, net::ResponseWriter& w);
  void handleMe(net::Request& req, net::ResponseWriter& w);
  void handleServers(net::Request& req, net::ResponseWriter& w);
  void handleDetail(net::Request& req, net::ResponseWriter& w);
  void handleClaimServer(net::Request& req, net::ResponseWriter& w);
  void handleOpen(net::Request& req, net::ResponseWriter& w);
  void handlePower(net::Request& req, net::ResponseWriter& w);
  void handleCommand(net::Request& req, net::ResponseWriter& w);
  void handleWS(net::Request& req, net::ResponseWriter& w);

  // Sessions.
  std::string sessionsPath() const;
  void loadSessions();
  void saveSessions();
  std::optional<api::LoginResp> validateCredentials(const Context& ctx, const std::string& email,
                                                    const std::string& password);
  std::optional<api::User> profileForSession(const Context& ctx, const PanelSession* session);
  // The session cookie of a sign-in, or the expired one of a sign-out.
  std::string sessionCookie(const net::Request& req, const std::string& value, bool expire) const;

  // The console socket stays only while all of these hold.
  bool consoleSessionValid(const std::string& session_key, std::uint64_t generation,
                           std::int64_t id);
  bool hasFarwireTunnel(const std::string& key) const;

  // The daemon's control channel answers GET /ready.
  bool daemonReady() const;

  // --- General settings (general_settings.cpp) ---
  void handleGeneralSettings(net::Request& req, net::ResponseWriter& w);
  void handleGeneralSettingsPatch(net::Request& req, net::ResponseWriter& w);
  // The settings reply for one panel session; an owner's reply may start a status refresh.
  base::OrderedJson generalPayload(const PanelSession& session);
  struct GeneralIntegrationStatuses {
    Result<api::DiscordStatusResp> discord;
    Result<api::FarwireStatusResp> farwire;
  };
  // The host account's Discord and tunnelling-account states, both read at the same time.
  GeneralIntegrationStatuses generalIntegrationStatuses(const Context& ctx);
  // Fills the status cache, unless a later refresh or another host account took it over.
  void refreshGeneralIntegrationStatus(const Context& ctx, SystemClock::time_point stamp);
  // `email` is the host account's, ignoring surrounding blanks and letter case.
  bool currentFarwireOwner(const std::string& email) const;
  // The tunnelling-account link's status and message, shown to the owner who started it.
  std::optional<std::pair<std::string, std::string>> generalLinkState(
      const PanelSession& session);

  // The integration status cache, bound to one host account.
  std::mutex general_status_mu_;
  SystemClock::time_point general_status_at_{};  // start of the last refresh; zero: refresh
  std::string general_status_owner_;
  std::optional<bool> general_discord_connected_;  // nothing: unknown
  std::optional<bool> general_farwire_connected_;
  std::optional<api::DiscordStatusResp> general_discord_profile_;  // only while connected

  // --- Host metrics (metrics.cpp) ---
  void handleMetrics(net::Request& req, net::ResponseWriter& w);

  // --- Service tunnels and the control channel's tunnel actions (daemon_tunnels.cpp) ---
  // Starts the connector of the service tunnel under `key` ("service:<type>"). With a runner,
  // the start step is handed to it and its result returned.
  using TunnelStartRunner = std::function<Status(const std::function<Status()>& start)>;
  Status restoreServiceTunnelScoped(const Context& ctx, const std::string& key, bool scoped,
                                    const TunnelStartRunner& runner);
  Status daemonTunnelAction(const Context& ctx, const std::string& action,
                            const std::string& argument);
  // One pass of the restore loop.
  void restoreDaemonTunnelsOnce(const Context& ctx);
  // What the tunnel client asks before each reconnect of the service connector under `key`.
  local::FarwireRefresh serviceTunnelRefresh(const std::string& key, bool scoped) const;
  // The host's own service ports by type: "mysql_server" and "webpanel".
  Result<std::map<std::string, int>> farwireHostPorts(const Context& ctx);
  // Drops a deleted server from the cached catalogue (daemon_handler.cpp).
  void forgetCatalogEntry(std::int64_t id);
  // Tests drive single restore passes and scoped starts.
  friend class DaemonTunnelsTest;

  // --- Reachability publishing (reachability.cpp) ---
  void publishReachability(const Context& ctx);
  std::string resolveWebpanelTunnelURL(const Context& ctx);
  bool webpanelTunnelActive() const;

  // Seams for the neighbouring parts of the panel.
  void startScheduler();
  void stopScheduler();
  void cancelFarwireServiceJobs(bool stop);
  void cancelFarwireLink();
  std::optional<base::OrderedJson> updateState(const Context& ctx) const;
  std::string coverURL(std::int64_t id) const;
  bool generalBoolean(const PanelSession& session, const std::string& key) const;

  const std::shared_ptr<api::Client> client_;
  const std::shared_ptr<local::Manager> mgr_;
  const base::EmbeddedFS& static_fs_;

  std::mutex service_tunnel_mu_;
  bool service_tunnel_stopped_ = false;  // service_tunnel_mu_

  std::mutex lifecycle_mu_;
  std::mutex session_storage_mu_;
  mutable std::mutex mu_;  // guards the fields below
  int port_;
  std::unique_ptr<net::HttpServer> srv_;
  // The server of the last stop, kept until the next stop or the destructor so that Stop does
  // not wait for a handler that ignored the shutdown (lifecycle_mu_).
  std::unique_ptr<net::HttpServer> stopped_srv_;
  bool running_ = false;
  std::map<std::string, PanelSession> sessions_;  // by PanelSession::id
  std::map<std::int64_t, api::Server> catalog_;
  std::optional<std::chrono::steady_clock::time_point> cat_at_;
  std::uint64_t catalog_generation_ = 0;
  std::int64_t host_user_id_ = 0;
  std::uint64_t host_identity_generation_ = 0;
  std::string tunnel_url_;
  std::string public_url_;
  std::string public_ip_value_;
  std::map<std::int64_t, std::string> game_tunnel_addresses_;
  std::map<std::string, int> console_sockets_;  // open console sockets by PanelSession::id
  std::function<SystemClock::time_point()> clock_;

  // Written once before Start, read without a lock afterwards.
  std::atomic<bool> external_host_{false};
  std::atomic<bool> watch_host_session_{false};

  // The boot-time task of the running panel.
  CancelFunc boot_cancel_;
  std::jthread boot_worker_;

  // Background work: cancelled and joined by the destructor.
  Context lifetime_;
  CancelFunc stop_lifetime_;
  std::mutex tasks_mu_;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
};

}  // namespace kv::webpanel
