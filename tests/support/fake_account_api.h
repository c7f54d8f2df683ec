// A stand-in for the maker's account API on 127.0.0.1, built on FakeHttpServer. It keeps
// accounts with their servers, signs in with e-mail and password and issues bearer tokens,
// checks them on every authorised route, and lets a test script replies, inject failures and
// count calls. An account client built in the test is given URL(); while the fake exists
// KESTROVA_API_URL points at it too, so a child program given the environment talks to it.
//
// Later fakes of account endpoints grow this class (add routes in the constructor) rather than
// writing their own. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "net/http_server.h"
#include "support/fake_http_server.h"
#include "support/temp_config.h"

namespace kv::testing {

struct FakeAccount {
  std::int64_t id = 0;
  std::string email;  // as the service stores it; sign-in matches it without regard to case
  std::string password;
  std::string username;
  base::Json servers = base::Json::array();         // JSON objects as the API sends them
  base::Json shared_servers = base::Json::array();  // servers shared with this account
  // GET /api/v1/tunnels/services: the account's per-device service tunnels.
  // POST /api/v1/tunnels/service/create adds one of the type sent (replacing one of that type
  // and device): "pending", or these fields over the request's when given; DELETE
  // /api/v1/tunnels/service removes those of the type sent that the device sent serves (or
  // that name no device), and succeeds when there is none.
  base::Json service_tunnels = base::Json::array();
  base::Json service_tunnel_template;
  // GET /api/v1/settings answers these; PUT /api/v1/settings changes the ports sent.
  base::Json settings = {{"ftp_port", 21}, {"mysql_port", 3306}};
  // GET /api/v1/tunnels?server_id=N: each server's tunnel, by server id (for a missing one
  // the service's "No tunnel found for this server.");
  // POST /api/v1/tunnels/create, POST /api/v1/tunnels/toggle and DELETE /api/v1/tunnels
  // change it.
  std::map<std::int64_t, base::Json> server_tunnels;
  // Scripted progress of a server's tunnel: each GET /api/v1/tunnels of the server first takes
  // the front entry and sets its fields over the stored tunnel (a step may be
  // {"status": "active", ...}); with none left the tunnel stays as it is.
  std::map<std::int64_t, std::vector<base::Json>> server_tunnel_steps;
  // Fields set over every server tunnel POST /api/v1/tunnels/create makes (a node, a token).
  base::Json server_tunnel_template;
  // GET /api/v1/discord/status and /api/v1/farwire/status: the integration links.
  base::Json discord_status = {{"connected", false}};
  base::Json farwire_status = {{"connected", false}};
  // GET /api/v1/plugins?server_id=N: the plugin records of each server, by server id. POST adds
  // the record sent (with a new id and "installed_at"), PUT changes the fields sent of the
  // record with the id sent, DELETE removes it (404 "Plugin not found." for an unknown id).
  std::map<std::int64_t, base::Json> installed_plugins;
  // POST /api/v1/discord/connect answers {"connect_url": this}; POST /api/v1/discord/disconnect
  // sets discord_status to not connected.
  std::string discord_connect_url = "https://discord.com/oauth2/authorize?client_id=1";
  // POST /api/v1/farwire/connect answers this; GET /api/v1/farwire/connect/status answers
  // farwire_link (a test moves it on to script the user's progress on the link page);
  // POST /api/v1/farwire/disconnect sets farwire_status to not connected.
  base::Json farwire_connect = {{"connect_url", "https://farwire.net/connect?state=st-1"},
                                {"mode", "cli"},
                                {"state", "st-1"},
                                {"expires_in", 600}};
  base::Json farwire_link = {{"connected", false}, {"status", "pending"}};
  // The account's webhooks as the service stores them ("events" one text, "event_config" the
  // configuration's JSON text, "enabled" 0 or 1); GET, POST, PUT and DELETE /api/v1/webhooks
  // read and change them.
  base::Json webhooks = base::Json::array();

  // GET /api/v1/audit: the account's activity records (AuditLog objects), newest first. A
  // listing filters by "server_id" and pages by "page" (from 1) and "limit" (default 20, at
  // most 100); "preview=1" gives the newest 5 of the server.
  base::Json audit = base::Json::array();
  // GET /api/v1/discord/guilds: the linked Discord account's guilds.
  base::Json discord_guilds = {{"connected", false}};
  // POST /api/v1/plugins: the installed add-ons registered, as sent.
  base::Json plugins = base::Json::array();

  // GET /api/v1/ai/quota answers these keys.
  base::Json ai_quota = {{"ai_enabled", true}, {"used_tokens", 1200}, {"limit_tokens", 100000}};
  // The assistant's saved chats: {"id", "server_id", "title", "updated_at", "messages"}.
  // POST /api/v1/ai/chats adds one, PUT /api/v1/ai/chats replaces its messages (and a title
  // sent), GET /api/v1/ai/chats?server_id=N lists those of the server, newest first, and
  // GET /api/v1/ai/chat-detail?id=N gives one.
  base::Json ai_chats = base::Json::array();
  // The account's schedules as the service stores them; GET (all, or "server_id"), POST, PUT
  // (the fields sent; null removes one) and DELETE /api/v1/schedules read and change them.
  base::Json schedules = base::Json::array();
  // POST /api/v1/backups/uploads/{id}/complete: the uploads confirmed, by file id.
  std::vector<std::int64_t> completed_uploads;
  // With EnableBackupFiles: the account's cloud backups (BackupFileInfo objects, "server_id"
  // a text), which a confirmed upload joins, and the answer of GET /api/v1/backups/quota
  // (null: access to read and upload and a 5 GB quota of which the files use their sizes).
  base::Json backup_files = base::Json::array();
  base::Json backup_quota;
};

// The scripted model behind POST /api/v1/ai/chat: given the request body (system, messages,
// tools, diagnostic, images), the reply to send. The default answers {"message": {"role":
// "assistant", "content": "OK"}}.
using FakeAiModel = std::function<FakeResponse(const base::Json& request)>;

class FakeAccountAPI {
 public:
  FakeAccountAPI();
  ~FakeAccountAPI();
  FakeAccountAPI(const FakeAccountAPI&) = delete;
  FakeAccountAPI& operator=(const FakeAccountAPI&) = delete;

  // "http://127.0.0.1:PORT"
  std::string URL() const { return http_.URL(); }
  // The environment a child program needs to reach this fake.
  std::map<std::string, std::string> Env() const { return {{"KESTROVA_API_URL", URL()}}; }
  // The server underneath, to add or replace routes.
  FakeHttpServer& Http() { return http_; }

  // Adds or replaces (same e-mail, any case) an account.
  void AddAccount(FakeAccount account);
  void SetServers(const std::string& email, base::Json servers,
                  base::Json shared_servers = base::Json::array());
  void SetGames(base::Json games);
  // A copy of the account, nothing for an unknown e-mail.
  std::optional<FakeAccount> Account(const std::string& email) const;
  // Changes one account in place (no-op for an unknown e-mail).
  void UpdateAccount(const std::string& email, const std::function<void(FakeAccount&)>& fn);

  // A valid token for the account, as a sign-in would issue.
  std::string IssueToken(const std::string& email);
  // Every token issued so far stops working (answers 401) until the next sign-in.
  void RevokeTokens();
  // Opt-in: a sign-in no longer ends the account's earlier tokens, as when several programs
  // (the host and a browser through the web panel) are signed in with one account.
  void KeepEarlierTokens();

  // Opt-in: DELETE /api/v1/servers removes one of the caller's servers (404 for one it does
  // not have).
  void EnableServerDeletion();

  // The shares GET /api/v1/servers/share answers for a server (SharedUser objects). POST
  // /api/v1/servers/share adds one for an account by e-mail (which then sees the server among
  // its shared servers), PUT changes one's permissions and POST /api/v1/servers/unshare ends one;
  // only the server's owner may do so.
  void SetShares(std::int64_t server_id, base::Json shares);
  base::Json Shares(std::int64_t server_id) const;

  // POST /api/v1/backups/uploads gives an upload slot at `storage_url` + "/upload/<file id>"
  // (method PUT); its completion is recorded in the account's completed_uploads.
  void SetBackupStorage(std::string storage_url);
  // Opt-in: the account's cloud backups (FakeAccount::backup_files) behind GET
  // /api/v1/backups/files (by "server_id": those of the server and those of none), GET
  // /api/v1/backups/quota, POST /api/v1/backups/files/{id}/restore, GET
  // /api/v1/backups/files/{id}/download and DELETE /api/v1/backups/files/{id}; and, unless
  // SetBackupStorage named another, a storage of this fake's own: uploads are PUT to
  // "/storage/upload/<id>" and kept in memory, restores and downloads GET
  // "/storage/download/<id>" (replace that route to script the storage's answer).
  void EnableBackupFiles();
  // The bytes the fake's own storage holds for a file id ("" when none).
  std::string StoredBackup(std::int64_t file_id) const;
  // Puts a finished backup of `bytes` among the account's cloud files and into the own
  // storage ("" for `server_id`: a backup of no server); its file id.
  std::int64_t AddBackup(const std::string& email, const std::string& server_id,
                         const std::string& file_name, std::string bytes);

  // The next `n` calls of `route` ("GET /api/v1/me"; "*" for every route) answer `status` with
  // `body` instead of their normal reply. Failures queue up in the order they were added.
  void FailNext(const std::string& route, int n, int status, std::string body = {});
  // Runs `hook` at the start of every call of `route` (or "*"), before any failure or reply;
  // tests use it to hold calls back or to change the fake while a call is under way.
  void OnCall(const std::string& route, std::function<void(const net::Request&)> hook);

  // Opt-in: every /api/ request that no route of its own serves answers `reply` to a signed-in
  // caller (401 otherwise), through the same hooks and failures ("METHOD path") as the other
  // routes. Tests of endpoint wrappers read what was sent from Requests().
  void AcceptAll(FakeResponse reply = FakeResponse::Json(base::Json::object()));

  // The model's next replies: each call of POST /api/v1/ai/chat takes the first queued reply,
  // and, with none queued, asks the model set here.
  void SetAiModel(FakeAiModel model);
  void QueueAiReplies(std::vector<FakeResponse> replies);
  // Bodies of POST /api/v1/ai/chat so far, in order.
  std::vector<base::Json> AiRequests() const;

  // Calls by matched pattern, path or "METHOD path" (FakeHttpServer::Count).
  int Count(std::string_view what) const { return http_.Count(what); }
  int Logins() const { return Count("POST /api/v1/auth/login"); }
  std::vector<net::Request> Requests() const { return http_.Requests(); }
  // Device ids that POST /api/v1/devices registered, in order.
  std::vector<std::string> RegisteredDevices() const;

 private:
  struct Fault {
    std::string route;
    int remaining;
    int status;
    std::string body;
  };
  using Reply = FakeResponse;
  using Handler = std::function<Reply(const net::Request&)>;

  // Wraps a route's handler with the hooks and the failures.
  void route(const std::string& method, const std::string& path, Handler h);
  // Runs the hooks of `key` ("METHOD path"), then its failures, then `h`.
  Reply serve(const std::string& key, const net::Request& req, const Handler& h);
  std::optional<Reply> takeFault(const std::string& key);
  // The account whose token the request carries.
  std::optional<FakeAccount> authorised(const net::Request& req) const;
  FakeAccount* findLocked(std::string_view email);
  FakeAccount* findByIDLocked(std::int64_t id);
  // The routes of schedules, shares and backup uploads (fake_account_schedules.cpp).
  void addScheduleRoutes();
  static base::Json userJson(const FakeAccount& a);
  // The assistant's routes (fake_account_ai.cpp).
  void addAiRoutes();

  mutable std::mutex mu_;
  std::vector<FakeAccount> accounts_;
  std::map<std::string, std::string> tokens_;  // token -> e-mail (lower case)
  bool keep_tokens_ = false;
  std::map<std::string, std::string> kept_tokens_;  // earlier token -> e-mail (lower case)
  std::map<std::int64_t, base::Json> shares_;
  base::Json games_ = base::Json::array();
  std::vector<Fault> faults_;
  std::multimap<std::string, std::function<void(const net::Request&)>> hooks_;
  std::vector<std::string> devices_;
  std::uint64_t next_token_ = 1;
  std::int64_t next_webhook_ = 1;
  std::int64_t next_server_id_ = 1000;  // POST /api/v1/servers
  std::int64_t next_schedule_ = 1;
  std::int64_t next_share_ = 9000;
  std::int64_t next_upload_ = 1;
  std::string storage_url_;
  std::map<std::int64_t, base::Json> uploads_;  // begun uploads by file id: server, name, size
  std::map<std::int64_t, std::string> stored_backups_;  // the own storage, by file id
  ScopedEnv api_url_;  // KESTROVA_API_URL points here while it serves
  FakeAiModel ai_model_;
  std::vector<FakeResponse> ai_replies_;
  std::vector<base::Json> ai_requests_;
  std::int64_t next_ai_chat_ = 1;

  FakeHttpServer http_;  // last: stops before the state its handlers use goes away
};

}  // namespace kv::testing
