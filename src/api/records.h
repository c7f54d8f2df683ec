// The account API's JSON records: the lenient FlexInt, the reply head BaseResp, and the
// records of servers, games, the profile, sign-in, schedules, webhooks, shares, plugins,
// settings, the Farwire and Discord links and tunnels.
//
// Decoding ignores unknown keys and reads a missing key or null as the zero value, but a value
// of the wrong JSON type fails the whole decode (FlexInt fields excepted, which take numbers,
// quoted integers and null). Encoding writes keys in the order of the fields below and leaves
// out the fields marked "omit empty" when they hold their zero value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kv::api {

// An integer the account API may send as a number, a quoted integer, a fraction (truncated)
// or null (0). Always written as a plain number.
class FlexInt {
 public:
  constexpr FlexInt() = default;
  constexpr FlexInt(std::int64_t v) : v_(v) {}  // implicit: records assign plain integers

  std::int64_t Int() const { return v_; }
  std::string String() const { return std::to_string(v_); }
  bool operator==(const FlexInt&) const = default;

  static Result<FlexInt> FromJson(const base::Json& j);

 private:
  std::int64_t v_ = 0;
};

// The head of every reply. Success and the status come from the HTTP status alone; a
// "success" key in the body is never read.
struct BaseResp {
  bool success = false;    // not JSON: status 200..299
  FlexInt id;              // "id", omit empty
  std::string error;       // "error", omit empty
  std::string message;     // "message", omit empty
  std::string error_code;  // "error_code", omit empty
  int status_code = 0;     // not JSON: the HTTP status

  bool OK() const { return success; }
  // The service's sentence: error, else message, else "Request failed.".
  std::string ErrText() const;
};

// The account's record of one server.
struct Server {
  FlexInt id;                      // "id"
  FlexInt user_id;                 // "user_id", omit empty
  std::string name;                // "name"
  FlexInt game_id;                 // "game_id"
  std::string game_name;           // "game_name", omit empty
  std::string game_slug;           // "game_slug", omit empty
  std::string game_icon;           // "game_icon", omit empty
  std::string game_cover;          // "game_cover", omit empty
  std::string game_banner;         // "game_banner", omit empty
  std::string path;                // "path"
  FlexInt port;                    // "port"
  FlexInt ftp_port;                // "ftp_port", omit empty
  FlexInt mysql_port;              // "mysql_port", omit empty
  std::string game_version;        // "game_version", omit empty
  std::string server_type;         // "server_type", omit empty
  std::string game_protocol;       // "game_protocol", omit empty
  std::string status;              // "status", omit empty
  std::string role;                // "role", omit empty
  std::string created_at;          // "created_at", omit empty
  std::string last_heartbeat;      // "last_heartbeat", omit empty
  FlexInt process_id;              // "process_id", omit empty
  std::string device_id;           // "device_id", omit empty
  std::string device_name;         // "device_name", omit empty
  std::string public_ip;           // "public_ip", omit empty
  std::string webpanel_url;        // "webpanel_url", omit empty
  FlexInt webpanel_port;           // "webpanel_port", omit empty
  std::string webpanel_device_id;  // "webpanel_device_id", omit empty
};

struct ServersResp : BaseResp {
  std::vector<Server> servers;         // "servers", omit empty: the account's own
  std::vector<Server> shared_servers;  // "shared_servers", omit empty: shared with it
};

// Request body that registers a new server.
struct ServerCreate {
  std::string name;             // "name"
  std::int64_t game_id = 0;     // "game_id"
  std::string path;             // "path"
  std::int64_t port = 0;        // "port"
  std::string device_id;        // "device_id", omit empty
  std::string game_version;     // "game_version", omit empty
  std::string server_type;      // "server_type", omit empty
  std::int64_t ftp_port = 0;    // "ftp_port", omit empty
  std::int64_t mysql_port = 0;  // "mysql_port", omit empty
};

struct CreateServerResp : BaseResp {
  std::optional<Server> server;  // "server", omit empty
};

struct ExtraPort {
  FlexInt port;          // "port"
  std::string protocol;  // "protocol", omit empty
  std::string label;     // "label", omit empty
};

// One entry of the game catalogue; the slug selects every per-game rule.
struct Game {
  FlexInt id;                          // "id"
  std::string name;                    // "name"
  std::string slug;                    // "slug"
  std::string icon;                    // "icon", omit empty
  std::string cover;                   // "cover", omit empty
  std::string banner;                  // "banner", omit empty
  std::string description;             // "description", omit empty
  std::string game_url;                // "game_url", omit empty
  std::string type;                    // "type", omit empty
  FlexInt popular;                     // "popular", omit empty
  FlexInt is_new;                      // "is_new", omit empty
  FlexInt default_port;                // "default_port", omit empty
  std::string protocol;                // "protocol", omit empty
  std::vector<ExtraPort> extra_ports;  // "extra_ports", omit empty
  FlexInt platform_windows;            // "platform_windows", omit empty
  FlexInt platform_linux;              // "platform_linux", omit empty
  FlexInt platform_macos;              // "platform_macos", omit empty
  std::string status;                  // "status", omit empty
  FlexInt order;                       // "order", omit empty
};

struct GamesResp : BaseResp {
  std::vector<Game> games;  // "games", omit empty
};

struct AvatarBorder {
  std::string key;                  // "key"
  std::string hex;                  // "hex"
  bool animated = false;            // "animated"
  std::vector<std::string> aurora;  // "aurora"
};

// The account profile.
struct User {
  FlexInt id;                                 // "id"
  std::string username;                       // "username", omit empty
  std::string email;                          // "email"
  std::optional<std::string> avatar;          // "avatar"
  std::optional<AvatarBorder> avatar_border;  // "avatar_border"
  std::string created_at;                     // "created_at", omit empty
  std::string updated_at;                     // "updated_at", omit empty
};

struct UserResp : BaseResp {
  std::optional<User> user;  // "user", omit empty
};

struct LoginResp : BaseResp {
  std::string token;          // "token", omit empty: the new session's bearer token
  std::string refresh_token;  // "refresh_token", omit empty; never used
  std::optional<User> user;   // "user", omit empty
};

// One stored schedule of a server.
struct Schedule {
  FlexInt id;                   // "id"
  FlexInt user_id;              // "user_id"
  FlexInt server_id;            // "server_id"
  std::string name;             // "name"
  std::string action;           // "action"
  std::string command_text;     // "command_text", omit empty
  std::string schedule_type;    // "schedule_type"
  std::string run_at;           // "run_at", omit empty
  std::string time_of_day;      // "time_of_day", omit empty
  std::string days_of_week;     // "days_of_week", omit empty
  FlexInt interval_minutes;     // "interval_minutes", omit empty
  std::string last_run;         // "last_run", omit empty
  std::string next_run;         // "next_run", omit empty
  FlexInt enabled;              // "enabled": 1 or 0
  std::string created_at;       // "created_at", omit empty
  std::string backup_scope;     // "backup_scope", omit empty
  std::string backup_database;  // "backup_database", omit empty
};

// Request body that creates a schedule.
struct ScheduleCreate {
  std::int64_t server_id = 0;         // "server_id"
  std::string name;                   // "name"
  std::string action;                 // "action"
  std::string schedule_type;          // "schedule_type"
  std::string command_text;           // "command_text", omit empty
  std::string run_at;                 // "run_at", omit empty
  std::string time_of_day;            // "time_of_day", omit empty
  std::string days_of_week;           // "days_of_week", omit empty
  std::int64_t interval_minutes = 0;  // "interval_minutes", omit empty
  std::int64_t enabled = 0;           // "enabled": 1 or 0
  std::string backup_scope;           // "backup_scope", omit empty
  std::string backup_database;        // "backup_database", omit empty
};

struct SchedulesResp : BaseResp {
  std::vector<Schedule> schedules;  // "schedules", omit empty
};

struct Webhook {
  FlexInt id;                        // "id"
  FlexInt user_id;                   // "user_id"
  std::string name;                  // "name"
  std::string url;                   // "url"
  std::string events;                // "events"
  std::string event_config;          // "event_config", omit empty
  std::optional<FlexInt> server_id;  // "server_id", omitted when absent (bound to no server)
  FlexInt enabled;                   // "enabled": 1 or 0
};

// Request body that creates a webhook.
struct WebhookCreate {
  std::string name;                        // "name"
  std::string url;                         // "url"
  std::string events;                      // "events"
  std::optional<base::Json> event_config;  // "event_config", any JSON value, omitted when absent
  std::optional<std::int64_t> server_id;   // "server_id", omitted when absent
  std::int64_t enabled = 0;                // "enabled"
};

struct WebhooksResp : BaseResp {
  std::vector<Webhook> webhooks;  // "webhooks", omit empty
};

// One share of a server with another account; the permissions hold 1 or 0.
struct SharedUser {
  FlexInt share_id;           // "share_id"
  FlexInt user_id;            // "user_id", omit empty
  FlexInt shared_user_id;     // "shared_user_id", omit empty
  FlexInt server_id;          // "server_id"
  std::string email;          // "email"
  FlexInt can_power_actions;  // "can_power_actions"
  FlexInt can_send_commands;  // "can_send_commands"
  FlexInt can_file_access;    // "can_file_access"
  FlexInt can_schedules;      // "can_schedules"
  FlexInt can_plugins;        // "can_plugins"
  FlexInt can_database;       // "can_database"
  FlexInt can_backups;        // "can_backups"
  std::string created_at;     // "created_at", omit empty
};

struct SharedUsersResp : BaseResp {
  std::vector<SharedUser> shared_users;  // "shared_users", omit empty
};

// The account's record of a plugin, mod or modpack installed on a server.
struct InstalledPluginInfo {
  FlexInt id;                // "id"
  FlexInt server_id;         // "server_id"
  FlexInt user_id;           // "user_id", omit empty
  std::string source;        // "source"
  std::string external_id;   // "external_id"
  std::string slug;          // "slug", omit empty
  std::string name;          // "name"
  std::string version;       // "version", omit empty
  std::string file_path;     // "file_path"
  std::string plugin_type;   // "plugin_type"
  std::string icon_url;      // "icon_url", omit empty
  std::string installed_at;  // "installed_at", omit empty
};

// Request body that registers an installed plugin.
struct InstalledPluginCreate {
  std::int64_t server_id = 0;  // "server_id"
  std::string source;          // "source"
  std::string external_id;     // "external_id"
  std::string slug;            // "slug", omit empty
  std::string name;            // "name"
  std::string version;         // "version", omit empty
  std::string file_path;       // "file_path"
  std::string plugin_type;     // "plugin_type"
  std::string icon_url;        // "icon_url", omit empty
};

struct InstalledPluginsResp : BaseResp {
  std::vector<InstalledPluginInfo> plugins;  // "plugins", omit empty
};

// The new record's id is read into this record's own `id`, which takes the key from the head
// (BaseResp::id stays 0).
struct InstalledPluginIDResp : BaseResp {
  FlexInt id;  // "id", omit empty
};

struct UserSettings {
  FlexInt ftp_port;    // "ftp_port"
  FlexInt mysql_port;  // "mysql_port"
};

struct UserSettingsResp : BaseResp {
  std::optional<UserSettings> settings;  // "settings", omit empty
};

// The account's link to its Farwire account. Every field omitted when empty.
struct FarwireConnectResp : BaseResp {
  std::string connect_url;      // "connect_url": where the user approves the link
  std::string mode;             // "mode"
  std::string state;            // "state": the handle the link is polled with
  std::string poll_url;         // "poll_url"
  std::int64_t expires_in = 0;  // "expires_in"
};

// Every field omitted when empty.
struct FarwireConnectStatusResp : BaseResp {
  bool connected = false;       // "connected"
  std::string status;           // "status"
  std::string farwire_email;    // "farwire_email"
  std::string farwire_user_id;  // "farwire_user_id"
  std::int64_t expires_in = 0;  // "expires_in"
  std::string service_token;    // "service_token"
};

struct FarwireQuotaInfo {
  FlexInt tunnels_used;       // "tunnels_used"
  FlexInt tunnels_limit;      // "tunnels_limit"
  FlexInt extra_ports_used;   // "extra_ports_used"
  FlexInt extra_ports_limit;  // "extra_ports_limit"
};

struct FarwireStatusResp : BaseResp {
  bool connected = false;                 // "connected", omit empty
  bool connection_known = false;          // not JSON: the reply held "connected" as true or false
  std::string farwire_email;              // "farwire_email", omit empty
  std::string farwire_user_id;            // "farwire_user_id", omit empty
  std::string connected_at;               // "connected_at", omit empty
  std::string service_token;              // "service_token", omit empty
  std::optional<FarwireQuotaInfo> quota;  // "quota", omit empty
};

// The Discord link.
struct DiscordConnectResp : BaseResp {
  std::string connect_url;  // "connect_url", omit empty
};

// Every field omitted when empty.
struct DiscordStatusResp : BaseResp {
  bool connected = false;        // "connected"
  std::string discord_user_id;   // "discord_user_id"
  std::string discord_username;  // "discord_username"
  std::string discord_avatar;    // "discord_avatar"
  std::string connected_at;      // "connected_at"
  bool reauth_required = false;  // "reauth_required": the link must be renewed
};

struct DiscordGuildInfo {
  std::string id;      // "id"
  std::string name;    // "name"
  std::string icon;    // "icon", omit empty
  bool owner = false;  // "owner", omit empty
};

struct DiscordGuildsResp : BaseResp {
  bool connected = false;                // "connected", omit empty
  std::vector<DiscordGuildInfo> guilds;  // "guilds", omit empty
};

// Tunnels. The extra ports and the game preset are shared with the Farwire agent API.
struct FwGamePreset {
  std::string id;    // "id"
  std::string slug;  // "slug"
};

// One extra public port of a tunnel; every field omitted when empty.
struct FarwireExtraPort {
  std::string id;          // "id"
  std::string tunnel_id;   // "tunnel_id"
  std::string label;       // "label"
  FlexInt local_port;      // "local_port"
  FlexInt remote_port;     // "remote_port"
  std::string protocol;    // "protocol"
  std::string created_at;  // "created_at"
  std::string updated_at;  // "updated_at"

  // The label, or "Port <remote port>" when it is blank.
  std::string LabelDisplay() const;
  // The protocol in capitals, or "TCP" when it is blank.
  std::string ProtocolDisplay() const;
};

// One tunnel as the account service reports it; every JSON field omitted when empty.
struct TunnelInfo {
  std::string id;                             // "id"
  std::string tunnel_id;                      // "tunnel_id"
  std::string farwire_id;                     // "farwire_id": used where tunnel_id is empty
  std::string type;                           // "type": "server" or a device service name
  std::string ip;                             // "ip"
  std::string region;                         // "region"
  std::string connection_address;             // "connection_address"
  std::string address;                        // "address"
  std::string connection_host;                // "connection_host"
  std::string control_host;                   // "control_host"
  std::string control_token;                  // "control_token"
  FlexInt remote_port;                        // "remote_port"
  FlexInt local_port;                         // "local_port"
  std::string local_host;                     // "local_host"
  FlexInt port;                               // "port"
  std::string protocol;                       // "protocol"
  std::string status;                         // "status"
  std::vector<FarwireExtraPort> extra_ports;  // "extra_ports"
  std::string status_error;                   // not JSON: set while the tunnel comes up
  std::string game_preset_id;                 // "game_preset_id"
  std::optional<FwGamePreset> game_preset;    // "game_preset"
  std::optional<bool> nethernet_single_port;  // not JSON: set for Minecraft Bedrock tunnels
};

// The server tunnel's fields directly in the reply; every field omitted when empty.
struct ServerTunnelResp : BaseResp {
  std::string tunnel_id;                      // "tunnel_id"
  std::string farwire_id;                     // "farwire_id"
  FlexInt port;                               // "port"
  std::string protocol;                       // "protocol"
  std::string type;                           // "type"
  std::string ip;                             // "ip"
  std::string region;                         // "region"
  std::string connection_address;             // "connection_address"
  std::string address;                        // "address"
  std::string connection_host;                // "connection_host"
  std::string control_host;                   // "control_host"
  std::string control_token;                  // "control_token"
  FlexInt remote_port;                        // "remote_port"
  FlexInt local_port;                         // "local_port"
  std::string local_host;                     // "local_host"
  std::string status;                         // "status"
  std::vector<FarwireExtraPort> extra_ports;  // "extra_ports"
};

struct CreateTunnelResp : BaseResp {
  std::optional<TunnelInfo> tunnel;  // "tunnel", omit empty
};

struct CreateServiceTunnelResp : BaseResp {
  std::optional<TunnelInfo> tunnel;  // "tunnel", omit empty
};

struct ToggleTunnelResp : BaseResp {
  std::string type;        // "type", omit empty
  std::string new_status;  // "new_status", omit empty: the status after the toggle
};

// One per-device service tunnel; every field but id and port omitted when empty.
struct ServiceTunnelInfo {
  FlexInt id;                                 // "id"
  std::string device_id;                      // "device_id": the device that serves it
  std::string tunnel_id;                      // "tunnel_id"
  std::string farwire_id;                     // "farwire_id"
  FlexInt port;                               // "port"
  std::string protocol;                       // "protocol"
  std::string type;                           // "type"
  std::string ip;                             // "ip"
  std::string region;                         // "region"
  std::string connection_address;             // "connection_address"
  std::string address;                        // "address"
  std::string connection_host;                // "connection_host"
  std::string control_host;                   // "control_host"
  std::string control_token;                  // "control_token"
  FlexInt remote_port;                        // "remote_port"
  FlexInt local_port;                         // "local_port"
  std::string local_host;                     // "local_host"
  std::string status;                         // "status"
  std::vector<FarwireExtraPort> extra_ports;  // "extra_ports"
};

struct ServiceTunnelsResp : BaseResp {
  std::vector<ServiceTunnelInfo> tunnels;  // "tunnels", omit empty
  bool tunnels_present = false;            // not JSON: the reply held "tunnels" as a list
};

// Reply of the game-port check: whether a server's game port answers from outside.
struct GamePortCheck : BaseResp {
  // Its StatusCode is set before the body is decoded, so a reply that does not decode still
  // tells its HTTP status.
  static constexpr bool kKeepsStatusOnDecodeFailure = true;

  std::string address;    // "address", omit empty: the public address tested
  std::string status;     // "status": "open" when the port answered from outside
  std::string reason;     // "reason"
  std::string firewall;   // "firewall"
  std::string protocol;   // "protocol"
  std::int64_t port = 0;  // "port"
};

// JSON of the records. Each record declares its own coder with KV_API_DECLARE_RECORD, so a
// record without one fails to compile instead of being read as its base.
template <class T>
struct RecordJson;

#define KV_API_DECLARE_RECORD(T)                     \
  template <>                                        \
  struct RecordJson<T> {                             \
    static Status From(const base::Json& j, T& out); \
    static base::OrderedJson To(const T& v);         \
  };

KV_API_DECLARE_RECORD(BaseResp)
KV_API_DECLARE_RECORD(Server)
KV_API_DECLARE_RECORD(ServersResp)
KV_API_DECLARE_RECORD(ServerCreate)
KV_API_DECLARE_RECORD(CreateServerResp)
KV_API_DECLARE_RECORD(ExtraPort)
KV_API_DECLARE_RECORD(Game)
KV_API_DECLARE_RECORD(GamesResp)
KV_API_DECLARE_RECORD(AvatarBorder)
KV_API_DECLARE_RECORD(User)
KV_API_DECLARE_RECORD(UserResp)
KV_API_DECLARE_RECORD(LoginResp)
KV_API_DECLARE_RECORD(Schedule)
KV_API_DECLARE_RECORD(ScheduleCreate)
KV_API_DECLARE_RECORD(SchedulesResp)
KV_API_DECLARE_RECORD(Webhook)
KV_API_DECLARE_RECORD(WebhookCreate)
KV_API_DECLARE_RECORD(WebhooksResp)
KV_API_DECLARE_RECORD(SharedUser)
KV_API_DECLARE_RECORD(SharedUsersResp)
KV_API_DECLARE_RECORD(InstalledPluginInfo)
KV_API_DECLARE_RECORD(InstalledPluginCreate)
KV_API_DECLARE_RECORD(InstalledPluginsResp)
KV_API_DECLARE_RECORD(InstalledPluginIDResp)
KV_API_DECLARE_RECORD(UserSettings)
KV_API_DECLARE_RECORD(UserSettingsResp)
KV_API_DECLARE_RECORD(FarwireConnectResp)
KV_API_DECLARE_RECORD(FarwireConnectStatusResp)
KV_API_DECLARE_RECORD(FarwireQuotaInfo)
KV_API_DECLARE_RECORD(FarwireStatusResp)
KV_API_DECLARE_RECORD(DiscordConnectResp)
KV_API_DECLARE_RECORD(DiscordStatusResp)
KV_API_DECLARE_RECORD(DiscordGuildInfo)
KV_API_DECLARE_RECORD(DiscordGuildsResp)
KV_API_DECLARE_RECORD(FwGamePreset)
KV_API_DECLARE_RECORD(FarwireExtraPort)
KV_API_DECLARE_RECORD(TunnelInfo)
KV_API_DECLARE_RECORD(ServerTunnelResp)
KV_API_DECLARE_RECORD(CreateTunnelResp)
KV_API_DECLARE_RECORD(CreateServiceTunnelResp)
KV_API_DECLARE_RECORD(ToggleTunnelResp)
KV_API_DECLARE_RECORD(ServiceTunnelInfo)
KV_API_DECLARE_RECORD(ServiceTunnelsResp)
KV_API_DECLARE_RECORD(GamePortCheck)

// FromJson leaves `out` untouched when it fails; a JSON null gives the zero record.
template <class T>
Status FromJson(const base::Json& j, T& out) {
  return RecordJson<T>::From(j, out);
}
template <class T>
base::OrderedJson ToJson(const T& v) {
  return RecordJson<T>::To(v);
}

// Parses `body` as one JSON value and decodes it into `out` (untouched on failure).
// The account service's lists may be long, never deep.
inline constexpr base::JsonLimits kServiceJsonLimits{.max_depth = 64, .max_values = 10'000'000};

template <class T>
Status DecodeJSON(std::string_view body, T& out) {
  auto j = base::ParseJsonBounded(body, kServiceJsonLimits);
  if (!j) return Fail(j.error());
  return FromJson(*j, out);
}

}  // namespace kv::api
