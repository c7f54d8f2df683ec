// The route groups of the panel, one per concern and source file. Each holds the Host (and what
// else it needs) and registers its own routes; handlers run on the HTTP server's workers, any
// number at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/json.h"
#include "base/task_group.h"
#include "host/host.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "webpanel/detail/assistant.h"
#include "webpanel/detail/backups.h"
#include "webpanel/detail/bot.h"
#include "webpanel/detail/command_items.h"
#include "webpanel/detail/config.h"
#include "webpanel/detail/create.h"
#include "webpanel/detail/database.h"
#include "webpanel/detail/farwire.h"
#include "webpanel/detail/files.h"
#include "webpanel/detail/gate.h"
#include "webpanel/detail/metrics.h"
#include "webpanel/detail/palworld.h"
#include "webpanel/detail/pick_folder.h"
#include "webpanel/detail/players.h"
#include "webpanel/detail/plugins.h"
#include "webpanel/detail/reachability.h"
#include "webpanel/detail/schedules.h"
#include "webpanel/detail/server_settings.h"
#include "webpanel/detail/sessions.h"
#include "webpanel/detail/support.h"
#include "webpanel/detail/tebex.h"
#include "webpanel/detail/tunnel.h"
#include "webpanel/detail/upload_slots.h"
#include "webpanel/service.h"

namespace kv::webpanel::detail {

// The route table being built: every handler runs behind the browser guard (routes.cpp), a
// gated one behind its gate too.
class RouteTable {
 public:
  RouteTable(host::Host& host, SessionStore& sessions) : host_(host), sessions_(sessions) {}
  void Add(std::string_view pattern, net::Handler h, net::RouteOptions opts = {});
  void Add(std::string_view pattern, RouteGate gate, GatedHandler h, net::RouteOptions opts = {});
  net::Router Take() { return std::move(router_); }

 private:
  host::Host& host_;
  SessionStore& sessions_;
  net::Router router_;
  // A pattern added twice would silently replace its first handler.
  std::set<std::string, std::less<>> patterns_;
};

// The panel's answers to what the HTTP server refuses before a route runs (a body or header
// over its cap, no memory left for bodies): the JSON error object, like every route's.
std::vector<net::RouteOptions::Reply> panelRefusals();

// The caller `gate` lets through, or nothing after the refusal was written (access.cpp).
std::optional<Caller> admitCaller(host::Host& host, SessionStore& sessions, const RouteGate& gate,
                                  net::Request& req, net::ResponseWriter& w);

// Sign-in, sign-out and the caller's identity (sessions.cpp).
class AuthRoutes {
 public:
  AuthRoutes(host::Host& host, SessionStore& sessions, UpdateCheck update_check);
  void Register(RouteTable& t);

 private:
  void handleLogin(net::Request& req, net::ResponseWriter& w);
  void handleLogout(net::Request& req, net::ResponseWriter& w);
  void handleMe(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  std::optional<api::LoginResp> validateCredentials(const Context& ctx, const std::string& email,
                                                    const std::string& password);
  std::optional<api::User> profileForSession(const Context& ctx, const host::PanelSession* session);

  host::Host& host_;
  SessionStore& sessions_;
  const UpdateCheck update_check_;
  LoginLimiter limiter_;
};

// The server list, one server's detail and claiming an account entry for this PC (servers.cpp).
class ServerRoutes {
 public:
  explicit ServerRoutes(host::Host& host);
  void Register(RouteTable& t);

 private:
  void handleServers(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleDetail(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleClaimServer(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  // The panel address of the server's cover (coverURL).
  std::string coverURL(std::int64_t id) const;

  host::Host& host_;
};

// Opening a server's runtime record, the power buttons and one-off commands (power.cpp).
class PowerRoutes {
 public:
  explicit PowerRoutes(host::Host& host);
  void Register(RouteTable& t);

 private:
  void handleOpen(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handlePower(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleCommand(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  host::Host& host_;
};

// The browser's live console (console.cpp).
class ConsoleRoutes {
 public:
  ConsoleRoutes(host::Host& host, SessionStore& sessions);
  void Register(RouteTable& t);

 private:
  void handleWS(net::Request& req, net::ResponseWriter& w);
  // The console socket stays only while all of these hold.
  bool consoleSessionValid(const std::string& session_key, std::uint64_t generation,
                           std::int64_t id);

  host::Host& host_;
  SessionStore& sessions_;
  std::mutex mu_;
  std::map<std::string, int> console_sockets_;  // open console sockets by session key (mu_)
};

// The general settings' integration buttons and the tunnelling-account link, whose poller
// runs in the background after the request (general_actions.cpp).
class AccountLinkRoutes {
 public:
  AccountLinkRoutes(host::Host& host, const IntegrationSettings& settings);
  // Stops and joins a running poller.
  ~AccountLinkRoutes();
  void Register(RouteTable& t);
  // The link's status and message, shown only to the owner who started it; nothing when no
  // link was started.
  std::optional<std::pair<std::string, std::string>> LinkState(const host::PanelSession& session);

 private:
  void handleAction(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void startLink(const host::PanelSession& session, net::ResponseWriter& w);
  void unlink(const host::PanelSession& session, net::ResponseWriter& w);
  // The poller of link `seq`: every link_poll until the link completes, fails or times out.
  void pollLink(const Context& ctx, std::uint64_t seq, const std::string& state,
                const std::string& owner);
  bool saveLinkToken(const Context& ctx, std::uint64_t seq, const std::string& owner,
                     const std::string& token);
  void finishLink(const Context& ctx, std::uint64_t seq, const std::string& owner,
                  const std::string& status, const std::string& message);

  host::Host& host_;
  const IntegrationSettings settings_;
  std::mutex mu_;          // guards the fields below
  std::uint64_t seq_ = 0;  // the current link; a new link or an unlink moves it on
  CancelFunc cancel_;      // the current poller's
  std::string owner_;      // e-mail of the owner who started the link
  std::string status_;     // "pending", "connected", "failed", "expired"; "" without a link
  std::string error_;
  base::TaskGroup tasks_;  // last: joined before the state above goes
};

// The general settings dialog (general_settings.cpp).
class SettingsRoutes {
 public:
  SettingsRoutes(host::Host& host, std::shared_ptr<localization::Translator> translator,
                 AccountLinkRoutes& links);
  void Register(RouteTable& t);

 private:
  void handleGeneralSettings(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleGeneralSettingsPatch(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  // The MySQL manager's connection (mysql_settings.cpp): the owner's, never shown to others.
  void handleMySQLSettings(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleMySQLSettingsSave(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  // The settings reply for one panel session; an owner's reply may start a status refresh.
  base::OrderedJson generalPayload(const host::PanelSession& session);
  // The tunnelling-account link's status and message, shown to the owner who started it.
  std::optional<std::pair<std::string, std::string>> generalLinkState(
      const host::PanelSession& session);

  host::Host& host_;
  const std::shared_ptr<localization::Translator> translator_;
  AccountLinkRoutes& links_;
  // Saves, from the host-account test to the reply, one at a time.
  std::mutex save_mu_;
};

// The host's load for the console page (metrics.cpp).
class MetricsRoutes {
 public:
  explicit MetricsRoutes(host::Host& host);
  void Register(RouteTable& t);

 private:
  void handleMetrics(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  host::Host& host_;
  MetricsSampler sampler_;
};

// The address under which the panel shows the server's cover, "" when it has none; its query
// changes whenever the picture is replaced (media.cpp).
std::string coverURL(std::int64_t id);

// A server's cover picture, crash reports and account activity log (media.cpp).
class MediaRoutes {
 public:
  explicit MediaRoutes(host::Host& host);
  void Register(RouteTable& t);

 private:
  void handleCoverGet(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleCoverUpload(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleCoverRemove(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleCrashLogs(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleServerLogs(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  host::Host& host_;
};

// A server's Discord webhooks, kept by the account service, and their test message
// (webhooks.cpp).
class WebhookRoutes {
 public:
  WebhookRoutes(host::Host& host, const IntegrationSettings& settings);
  void Register(RouteTable& t);

 private:
  void handleList(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleSave(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleDelete(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleTest(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  // The server's webhooks; on failure the 502 reply is written.
  std::optional<std::vector<api::Webhook>> load(const Context& ctx, std::int64_t server,
                                                net::ResponseWriter& w);

  host::Host& host_;
  const IntegrationSettings settings_;
  const net::HttpClient transport_;  // the test message's way to Discord
};

// What the checks in front of a support call decided.
struct SupportCall {
  host::PanelSession session;
  std::string op;  // the path after /api/support/
  SupportOperation kind;
  bool post = false;
  bool multipart = false;
  std::map<std::string, std::string> params;  // the vetted query
  std::string token;                          // the account token the call goes out with
  Context::Clock::time_point deadline;        // of the whole exchange
};

// The support dialog's proxy to the maker's support-ticket service (support_proxy.cpp).
class SupportRoutes {
 public:
  SupportRoutes(host::Host& host, SessionStore& sessions, UploadSlots& uploads,
                const IntegrationSettings& settings);
  void Register(RouteTable& t);

 private:
  // The checks of a support call up to its body; on refusal the reply is written.
  std::optional<SupportCall> checkSupport(net::Request& req, net::ResponseWriter& w);
  // One support call: exactly one answer, or none when the browser has gone away.
  void proxySupport(net::Request& req, net::ResponseWriter& w);
  // The upload operations: the checks and the spool before the body arrives, the forwarding
  // once it is in.
  std::unique_ptr<net::BodySink> stageSupport(net::Request& req, net::ResponseWriter& w);
  void forwardStaged(net::Request& req, net::ResponseWriter& w);
  // Sends the call upstream with `up`'s body and relays the vetted answer.
  void forward(net::Request& req, net::ResponseWriter& w, const SupportCall& call,
               net::HttpClient::Request up);
  // The session's own account token, else the host's when the session is the host account;
  // "" when there is none to use.
  std::string accountToken(const Context& ctx, const host::PanelSession& session);

  host::Host& host_;
  SessionStore& sessions_;
  UploadSlots& uploads_;
  const IntegrationSettings settings_;
  const net::HttpClient client_;  // never follows a redirect (set per request)
};

// The embedded browser front-end behind every path no other route takes (front_end.cpp).
class FrontEnd {
 public:
  FrontEnd();
  void Register(RouteTable& t);

 private:
  void handleStatic(net::Request& req, net::ResponseWriter& w);

  const base::EmbeddedFS& files_;
};

// Everything the routes share, built once per Service.
struct Panel {
  Panel(host::Host& host, const ServiceOptions& opts);
  // The whole route table.
  net::Router Routes();

  host::Host& host;
  SessionStore sessions;
  UploadSlots uploads;  // uploads in progress, file and support ones together
  AuthRoutes auth;
  ServerRoutes servers;
  PowerRoutes power;
  ConsoleRoutes console;
  AccountLinkRoutes links;
  SettingsRoutes settings;
  MetricsRoutes metrics;
  ConfigRoutes config;
  DatabaseRoutes database;
  MediaRoutes media;
  TunnelRoutes tunnel;
  FarwireServiceRoutes farwire_services;
  FarwireActivityRoutes farwire_activity;
  TebexRoutes tebex;
  ServerSettingsRoutes server_settings;
  WebhookRoutes webhooks;
  SupportRoutes support;
  FileRoutes files;
  CreateRoutes create;
  BotRoutes bot;
  PlayerRoutes players;
  PalworldRoutes palworld;
  AssistantRoutes assistant;
  ScheduleRoutes schedules;
  SharingRoutes sharing;
  BackupRoutes backups;
  PortAccessRoutes port_access;
  CommandItemRoutes command_items;
  PluginRoutes plugins;
  PickFolderRoutes pick_folder;
  FrontEnd front_end;
};

}  // namespace kv::webpanel::detail
