// The account API client: the one object through which the program talks to the maker's
// account API. It owns this process's sign-in state (the session and the password kept for a
// silent re-login), stamps every request with this device's headers, signs in again by itself
// once when the API answers 401, and counts account generations so that results started under
// another account are dropped. Every component shares one instance (std::shared_ptr<Client>);
// all methods may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/cloud.h"
#include "api/records.h"
#include "api/telemetry_hook.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/version.h"
#include "net/http_client.h"
#include "session/store.h"

namespace kv::api {

// Kind of the error of a reply that came but could not be decoded (not JSON, or not the record).
inline constexpr ErrorKind ErrUnreadableReply{"the reply could not be read"};


inline constexpr std::string_view kAppVersion = kv::kVersion;
inline const std::string kUserAgent = "kestrovago/" + std::string(kv::kVersion);
inline constexpr std::string_view kPlatform = "Windows";
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);

// The account service's own address.
inline constexpr std::string_view kDefaultBaseURL = "https://api.kestrova.com";
// The HTTP client the account client is built with: 30-second whole-request time-out.
net::HttpClient NewAccountHTTPClient();

// Connectivity, as the connectivity watch of the account client finds it.
enum ConnState : int {
  ConnOnline = 0,    // the API answered below 500, or nobody is signed in
  ConnDegraded = 1,  // the API failed while the internet is reachable
  ConnOffline = 2,   // neither the API nor any IP-echo endpoint answered
};

struct ConnectivityOptions {
  // Tried in order when the API gives no answer; any HTTP reply proves the internet works.
  std::vector<std::string> echo_urls = {"https://api.ipify.org", "https://ipv4.icanhazip.com",
                                        "https://www.cloudflare.com/cdn-cgi/trace"};
  std::chrono::milliseconds first_probe{2'000};
  std::chrono::milliseconds online_every{120'000};
  std::chrono::milliseconds degraded_every{300'000};
  std::chrono::milliseconds offline_every{30'000};
};

struct ClientOptions {
  // The account service, without a trailing slash.
  std::string base_url = std::string(kDefaultBaseURL);
  // Failed calls are reported here; null: nowhere.
  std::shared_ptr<TelemetryHook> hook;
  // The replies of the Discord and profile calls are kept in kv-discord-debug.log (bodies with
  // their secrets taken out).
  bool debug_log = false;
  // The clock of the profile and catalogue caches.
  std::shared_ptr<const base::Clock> clock = base::SystemClock();
  // Where the session and the password are kept; the run mode hands its own.
  session::SharedStore store;
};

class Client {
 public:
  using Clock = std::chrono::steady_clock;

  // `http` carries the time-out (NewAccountHTTPClient); `state` is the loaded session and
  // `password` the stored one ("" when unknown).
  Client(net::HttpClient http, session::State state, std::string password, ClientOptions opts);
  // Stops the connectivity watch and waits for background work.
  ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool IsLoggedIn() const;
  std::string Email() const;
  // The bearer token; "" when signed out.
  std::string Token() const;
  std::string DeviceID() const;
  // Changes by one whenever the signed-in account or its token changes; never goes down.
  std::uint64_t Generation() const;
  // A copy of the session as the client holds it now.
  session::State Session() const;
  // The cached profile's account id while signed in (however old the cache), else 0.
  std::int64_t VerifiedAccountID() const;
  const std::string& BaseURL() const { return base_url_; }
  // The session and preference store the client keeps its sign-in in; never null.
  const std::shared_ptr<session::Store>& Store() const { return store_; }

  // Interactive sign-in. A refused sign-in is a reply with OK() false and changes nothing.
  Result<LoginResp> Login(const Context& ctx, const std::string& email,
                          const std::string& password);
  // Records this device with the account.
  Result<BaseResp> RegisterDevice(const Context& ctx);
  // Signs out locally (nothing is sent): forgets the password and the Farwire token, keeps
  // the device id.
  Status Logout();
  // Adopts the session another process saved; true when it differed. A store that cannot be
  // read changes nothing: the session and the kept password stay as they are.
  Result<bool> ReloadSession();
  // Takes `password`, read from the store after Generation() gave `generation`, as the stored
  // one when the account has not changed since and no password is known yet: a sign-in or a
  // reload meanwhile wins over the older read.
  void AdoptStoredPassword(const std::string& password, std::uint64_t generation);

  // The profile; served from a 45-second cache.
  Result<UserResp> GetMe(const Context& ctx);
  // The profile from the API, leaving the cache as it is.
  Result<UserResp> GetMeFresh(const Context& ctx);
  // The server list; a successful one is also written as this account's offline copy.
  Result<ServersResp> GetServers(const Context& ctx);
  // The game catalogue; served from a 300-second cache.
  Result<GamesResp> GetGames(const Context& ctx);
  // The own servers of the signed-in account's offline copy, or an empty list.
  std::vector<Server> LoadServersCache() const;

  // Endpoint wrappers. Each sends one request through the common call path (silent re-login
  // allowed) and returns the decoded reply; an error means no usable reply exists, a reply
  // with OK() false is the service's refusal. A field map is any JSON object; the wrapper adds
  // its id key (replacing one of that name) and sends it.

  Result<CreateServerResp> CreateServer(const Context& ctx, const ServerCreate& server);
  Result<BaseResp> DeleteServer(const Context& ctx, std::int64_t server_id);
  Result<BaseResp> UpdateServer(const Context& ctx, std::int64_t server_id,
                                base::Json fields = base::Json::object());
  Result<BaseResp> ClaimServer(const Context& ctx, std::int64_t server_id,
                               base::Json fields = base::Json::object());

  // Server id 0 asks for every schedule of the account.
  Result<SchedulesResp> GetSchedules(const Context& ctx, std::int64_t server_id);
  // A schedule whose command text starts with a player-policy line ("@kv-policy:") and whose
  // action is not "command" gets its command text written again right after the creation; when
  // the service refuses that, the schedule is deleted again and the reply turns into a failure
  // carrying the service's sentence. The error is that of the creation (the reply is then
  // empty) or of a second write that got no usable reply: the schedule then stays, and the
  // creation's reply (OK, with the new id) comes with the error.
  std::pair<BaseResp, Status> CreateSchedule(const Context& ctx, const ScheduleCreate& schedule);
  Result<BaseResp> UpdateSchedule(const Context& ctx, std::int64_t schedule_id, base::Json fields);
  Result<BaseResp> DeleteSchedule(const Context& ctx, std::int64_t schedule_id);

  // Server id 0 asks for every webhook of the account.
  Result<WebhooksResp> GetWebhooks(const Context& ctx, std::int64_t server_id);
  // A new webhook is always created enabled (0 is sent as 1).
  Result<BaseResp> CreateWebhook(const Context& ctx, const std::string& name,
                                 const std::string& url, const std::string& events,
                                 std::optional<base::Json> event_config,
                                 std::optional<std::int64_t> server_id, std::int64_t enabled);
  Result<BaseResp> UpdateWebhook(const Context& ctx, std::int64_t webhook_id, base::Json fields);
  Result<BaseResp> DeleteWebhook(const Context& ctx, std::int64_t webhook_id);

  // The seven permissions of a share: 1 granted, 0 refused.
  struct SharePermissions {
    std::int64_t power_actions = 0;
    std::int64_t send_commands = 0;
    std::int64_t file_access = 0;
    std::int64_t schedules = 0;
    std::int64_t plugins = 0;
    std::int64_t database = 0;
    std::int64_t backups = 0;
  };
  Result<SharedUsersResp> GetSharedUsers(const Context& ctx, std::int64_t server_id);
  Result<BaseResp> ShareServer(const Context& ctx, std::int64_t server_id, const std::string& email,
                               const SharePermissions& perms);
  Result<BaseResp> UpdateSharePermissions(const Context& ctx, std::int64_t share_id,
                                          const SharePermissions& perms);
  Result<BaseResp> UnshareServer(const Context& ctx, std::int64_t share_id);

  Result<InstalledPluginsResp> GetInstalledPlugins(const Context& ctx, std::int64_t server_id);
  Result<InstalledPluginIDResp> RegisterInstalledPlugin(const Context& ctx,
                                                        const InstalledPluginCreate& plugin);
  Result<BaseResp> UpdateInstalledPlugin(const Context& ctx, std::int64_t plugin_id,
                                         base::Json fields = base::Json::object());
  Result<BaseResp> UninstallPlugin(const Context& ctx, std::int64_t plugin_id);

  Result<UserSettingsResp> GetSettings(const Context& ctx);
  // Sends only the ports given.
  Result<BaseResp> UpdateSettings(const Context& ctx, std::optional<std::int64_t> ftp_port,
                                  std::optional<std::int64_t> mysql_port);

  // The Farwire account link; the front-ends start it with mode "cli".
  Result<FarwireConnectResp> FarwireConnect(const Context& ctx, const std::string& mode);
  Result<FarwireConnectStatusResp> FarwireConnectStatus(const Context& ctx,
                                                        const std::string& state);
  Result<FarwireStatusResp> FarwireStatus(const Context& ctx);
  Result<BaseResp> FarwireDisconnect(const Context& ctx);

  Result<DiscordConnectResp> DiscordConnect(const Context& ctx);
  Result<DiscordStatusResp> DiscordStatus(const Context& ctx);
  Result<BaseResp> DiscordDisconnect(const Context& ctx);
  Result<DiscordGuildsResp> DiscordGuilds(const Context& ctx);

  // A server's own tunnel has the type "server".
  Result<ServerTunnelResp> GetServerTunnel(const Context& ctx, std::int64_t server_id,
                                           const std::string& type);
  // Sends the user's country with the request; a blank region is "auto".
  Result<CreateTunnelResp> CreateTunnel(const Context& ctx, std::int64_t server_id,
                                        const std::string& protocol, std::int64_t local_port,
                                        const std::string& name, const std::string& type,
                                        const std::string& region);
  Result<ToggleTunnelResp> ToggleTunnel(const Context& ctx, std::int64_t server_id,
                                        const std::string& type);
  Result<BaseResp> DeleteServerTunnel(const Context& ctx, std::int64_t server_id,
                                      const std::string& type);

  // Per-device tunnels of local services ("webpanel", "mysql", ...).
  Result<ServiceTunnelsResp> GetServiceTunnels(const Context& ctx);
  Result<CreateServiceTunnelResp> CreateServiceTunnel(const Context& ctx, const std::string& type,
                                                      const std::string& protocol,
                                                      std::int64_t local_port, bool tls,
                                                      const std::string& name,
                                                      std::optional<std::int64_t> server_id);
  Result<BaseResp> DeleteServiceTunnel(const Context& ctx, const std::string& type);

  // One heartbeat for every listed server (ids as given). Uses the batch request until the
  // account API proves not to know it, then one server update per id above 0 for the rest of
  // the client's life. Never signs in again.
  Status HeartbeatServers(const Context& ctx, const std::vector<std::int64_t>& server_ids);
  // Whether the batched heartbeat proved unknown to the account API.
  bool HeartbeatBatchUnsupported() const;
  // Asks the account service to test from outside whether the server's game port answers. The
  // reply's StatusCode is set even when an error is returned for a body that did not decode.
  std::pair<GamePortCheck, Status> CheckGamePort(const Context& ctx, std::int64_t server_id);

  // The assistant (api/cloud.h). A model turn may take 110 seconds; `tools` are sent as given.
  Result<AiChatResp> AiChat(const Context& ctx, const std::string& system_prompt,
                            const std::vector<AiMessage>& messages,
                            const std::optional<AiDiagnosticContext>& diagnostic,
                            const std::vector<base::Json>& tools,
                            const std::vector<AiImageAttachment>& images);
  Result<AiQuotaResp> AiQuota(const Context& ctx);
  Result<AiChatListResp> AiListChats(const Context& ctx, std::int64_t server_id);
  Result<AiChatCreateResp> AiCreateChat(const Context& ctx, std::int64_t server_id,
                                        const std::string& title);
  Result<AiChatDetailResp> AiGetChat(const Context& ctx, std::int64_t chat_id);
  // An empty title leaves the stored one.
  Result<BaseResp> AiSaveChat(const Context& ctx, std::int64_t chat_id,
                              const std::vector<AiMessage>& messages, const std::string& title);

  // The audit log; a server id, page or limit of 0 is left out of the query.
  Result<AuditLogsResp> GetAuditLogs(const Context& ctx, std::int64_t server_id, std::int64_t page,
                                     std::int64_t limit);
  Result<AuditLogsResp> GetAuditPreview(const Context& ctx, std::int64_t server_id);

  // Cloud backups. An upload takes a slot (BeginBackupUpload), sends the archive there with
  // UploadToPresignedURL and confirms it (CompleteBackupUpload). Server id 0 means none.
  Result<BackupQuotaResp> GetBackupQuota(const Context& ctx);
  Result<BackupFilesResp> GetBackupFiles(const Context& ctx, std::int64_t server_id);
  Result<BackupUploadResp> BeginBackupUpload(const Context& ctx, std::int64_t size_bytes,
                                             std::int64_t server_id, const std::string& file_name);
  Result<BackupCompleteResp> CompleteBackupUpload(const Context& ctx, std::int64_t file_id);
  Result<BackupDownloadResp> RestoreBackup(const Context& ctx, std::int64_t file_id);
  Result<BaseResp> DeleteBackup(const Context& ctx, std::int64_t file_id);
  Result<BackupDownloadResp> GetBackupDownload(const Context& ctx, std::int64_t file_id);

  // Starts the background probe of the account API (first after 2 s). Ends with `ctx` or
  // with the client; a second call does nothing.
  void StartConnectivityWatch(const Context& ctx);
  // Call before StartConnectivityWatch.
  void SetConnectivityOptions(ConnectivityOptions opts);
  // The state the watch found last; ConnOnline until its first probe.
  ConnState Connectivity() const;
  // One probe: what the state should be now.
  ConnState ProbeConnectivity(const Context& ctx);
  // One step of the watch: probes and keeps the result as the current state.
  ConnState RefreshConnectivity(const Context& ctx);

 private:
  // How the common call path fills one reply record.
  struct ReplyTarget {
    std::function<Status(std::string_view body)> decode;  // empty: no record
    std::function<void(int status)> set_status;           // StatusCode and Success
    std::function<void(int status)> set_status_first;     // records that keep the status anyway
    const char* decode_failure = nullptr;  // fixed text in place of the decoding error
  };

  template <class T>
  static ReplyTarget targetFor(T& out) {
    ReplyTarget t;
    t.decode = [&out](std::string_view body) { return DecodeJSON(body, out); };
    if constexpr (std::is_base_of_v<BaseResp, T>) {
      t.set_status = [&out](int status) {
        out.status_code = status;
        out.success = status >= 200 && status <= 299;
      };
      // A record that declares kKeepsStatusOnDecodeFailure gets its StatusCode before decoding,
      // so a reply that does not decode still tells its status.
      if constexpr (requires { T::kKeepsStatusOnDecodeFailure; }) {
        t.set_status_first = [&out](int status) { out.status_code = status; };
      }
    }
    if constexpr (std::is_same_v<T, FarwireConnectStatusResp>) {
      t.decode_failure = "api: could not decode farwire connection status";
    }
    return t;
  }

  // One call through the common path with the silent re-login allowed. `reply_gen`, when
  // given, receives the generation the reply was obtained under (after a silent re-login, the
  // new one).
  template <class T>
  Result<T> call(const Context& ctx, std::string_view method, const std::string& path,
                 const base::OrderedJson* body = nullptr, std::uint64_t* reply_gen = nullptr) {
    T out{};
    if (auto st = doWithRetry(ctx, method, path, body, targetFor(out), true, reply_gen); !st) {
      return Fail(st.error());
    }
    return out;
  }

  struct Auth {
    std::string token;
    std::string device_id;
  };
  struct ReauthCall;

  Auth authSnapshot() const;
  // Hands one failed call to the telemetry hook; status 0: no HTTP reply.
  void report(std::string_view method, std::string_view path, int status,
              std::string_view body) const;
  Result<net::HttpClient::Response> send(const Context& ctx, std::string_view method,
                                         const std::string& path, const base::OrderedJson* body,
                                         bool authorised) const;
  Status doWithRetry(const Context& ctx, std::string_view method, const std::string& path,
                     const base::OrderedJson* body, const ReplyTarget& target, bool allow_reauth,
                     std::uint64_t* reply_gen);
  Result<LoginResp> loginWithExpected(const Context& ctx, const std::string& email,
                                      const std::string& password, const session::State* expected,
                                      int* status);
  Status reauthOnce(const Context& ctx, const std::string& email, const std::string& password,
                    const session::State& expected);
  Result<UserResp> loadMe(const Context& ctx, bool fresh);
  bool hasInternet(const Context& ctx) const;
  void clearResponseCacheLocked();

  const net::HttpClient http_;
  const std::string base_url_;
  const std::shared_ptr<TelemetryHook> hook_;
  const bool debug_log_;
  const std::shared_ptr<const base::Clock> clock_;
  const std::shared_ptr<session::Store> store_;

  // One change of the stored session at a time (sign-in, sign-out, reload), held while the store
  // is read or written, which may wait for another program's lock: taken before mu_, never
  // while mu_ is held, so that the client's other callers never wait for the store.
  std::mutex store_mu_;
  mutable std::mutex mu_;  // guards the fields from here to conn_opts_; never held on the network
                           // nor while the store is read or written
  session::State state_;
  std::string password_;
  std::optional<UserResp> me_cache_;
  Clock::time_point me_until_;
  std::uint64_t generation_ = 0;
  std::optional<GamesResp> games_cache_;
  Clock::time_point games_until_;
  ConnectivityOptions conn_opts_;

  std::mutex reauth_mu_;  // guards reauthing_; never taken while mu_ is held
  std::shared_ptr<ReauthCall> reauthing_;

  mutable std::mutex conn_mu_;  // guards the fields up to watch_started_
  ConnState conn_ = ConnOnline;
  bool watch_started_ = false;

  // What the heartbeat learned about the batch request; each flag changes at most once.
  mutable std::mutex heartbeat_mu_;  // guards the three flags
  bool batch_unsupported_ = false;
  bool batch_succeeded_ = false;
  bool batch_notice_printed_ = false;

  // Background work (device registration, the connectivity watch); last, so that destruction
  // cancels and joins it while everything it uses still exists.
  base::TaskGroup tasks_;
};

}  // namespace kv::api
