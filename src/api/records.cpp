#include "api/records.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "api/detail/codec.h"
#include "base/strings.h"

namespace kv::api {

namespace detail {

std::string_view JsonTypeName(const base::Json& j) {
  switch (j.type()) {
    case base::Json::value_t::null:
      return "null";
    case base::Json::value_t::boolean:
      return "bool";
    case base::Json::value_t::string:
      return "string";
    case base::Json::value_t::array:
      return "array";
    case base::Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error TypeError(const base::Json& j, std::string_view path, std::string_view want) {
  if (path.empty()) {
    return Error(fmt::format("json: cannot decode {} into a record", JsonTypeName(j)));
  }
  return Error(
      fmt::format("json: cannot decode {} into field {} of type {}", JsonTypeName(j), path, want));
}

}  // namespace detail

namespace {

// A decimal integer: optional sign, then digits only.
Result<std::int64_t> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(fmt::format("parsing {}: invalid syntax", base::Quote(s)));
  // Accumulate negatively so the most negative value fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(fmt::format("parsing {}: invalid syntax", base::Quote(s)));
    int d = c - '0';
    if (v < (kMin + d) / 10) return Fail(fmt::format("parsing {}: value out of range", base::Quote(s)));
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == kMin) return Fail(fmt::format("parsing {}: value out of range", base::Quote(s)));
    v = -v;
  }
  return v;
}

using detail::kEmpty;
using detail::Omit;

template <class V>
void headFields(V& v, BaseResp& r, bool with_id = true) {
  if (with_id) v.Field("id", r.id, kEmpty);
  v.Field("error", r.error, kEmpty);
  v.Field("message", r.message, kEmpty);
  v.Field("error_code", r.error_code, kEmpty);
}

// "connected" is read apart: only a real true or false makes the link state known.
template <class V>
void connectedField(V& v, FarwireStatusResp& r) {
  if constexpr (V::kDecoding) {
    const base::Json* raw = v.Raw("connected");
    if (!raw || raw->is_null()) return;
    if (!raw->is_boolean()) {
      v.SetFailure(detail::TypeError(*raw, "connected", "bool"));
      return;
    }
    r.connection_known = true;
    r.connected = raw->get<bool>();
  } else {
    v.Field("connected", r.connected, kEmpty);
  }
}

}  // namespace

Result<FlexInt> FlexInt::FromJson(const base::Json& j) {
  switch (j.type()) {
    case base::Json::value_t::null:
      return FlexInt();
    case base::Json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      if (s.empty()) return FlexInt();
      auto v = parseDecimal(s);
      if (!v)
        return Fail(fmt::format("FlexInt: cannot parse {} as int: {}", base::Quote(s), v.error().What()));
      return FlexInt(*v);
    }
    case base::Json::value_t::number_integer:
      return FlexInt(j.get<std::int64_t>());
    case base::Json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return FlexInt(static_cast<std::int64_t>(u));
      }
      auto raw = j.dump();
      return Fail(fmt::format("FlexInt: cannot parse {} as int: parsing {}: value out of range",
                              raw, base::Quote(raw)));
    }
    case base::Json::value_t::number_float: {
      double d = j.get<double>();
      // Beyond the 64-bit range a fraction has no integer to truncate to.
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
        auto raw = j.dump();
        return Fail(fmt::format("FlexInt: cannot parse {} as int: parsing {}: value out of range",
                                raw, base::Quote(raw)));
      }
      return FlexInt(static_cast<std::int64_t>(std::trunc(d)));
    }
    default: {
      auto raw = j.dump();
      return Fail(fmt::format("FlexInt: cannot parse {} as int: parsing {}: invalid syntax", raw,
                              base::Quote(raw)));
    }
  }
}

std::string BaseResp::ErrText() const {
  if (!error.empty()) return error;
  if (!message.empty()) return message;
  return "Request failed.";
}

std::string FarwireExtraPort::LabelDisplay() const {
  if (!base::TrimSpace(label).empty()) return label;
  return fmt::format("Port {}", remote_port.Int());
}

std::string FarwireExtraPort::ProtocolDisplay() const {
  if (base::TrimSpace(protocol).empty()) return "TCP";
  std::string up = protocol;
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up;
}

template <class V>
void fields(V& v, BaseResp& r) {
  headFields(v, r);
}

template <class V>
void fields(V& v, Server& r) {
  v.Field("id", r.id);
  v.Field("user_id", r.user_id, kEmpty);
  v.Field("name", r.name);
  v.Field("game_id", r.game_id);
  v.Field("game_name", r.game_name, kEmpty);
  v.Field("game_slug", r.game_slug, kEmpty);
  v.Field("game_icon", r.game_icon, kEmpty);
  v.Field("game_cover", r.game_cover, kEmpty);
  v.Field("game_banner", r.game_banner, kEmpty);
  v.Field("path", r.path);
  v.Field("port", r.port);
  v.Field("ftp_port", r.ftp_port, kEmpty);
  v.Field("mysql_port", r.mysql_port, kEmpty);
  v.Field("game_version", r.game_version, kEmpty);
  v.Field("server_type", r.server_type, kEmpty);
  v.Field("game_protocol", r.game_protocol, kEmpty);
  v.Field("status", r.status, kEmpty);
  v.Field("role", r.role, kEmpty);
  v.Field("created_at", r.created_at, kEmpty);
  v.Field("last_heartbeat", r.last_heartbeat, kEmpty);
  v.Field("process_id", r.process_id, kEmpty);
  v.Field("device_id", r.device_id, kEmpty);
  v.Field("device_name", r.device_name, kEmpty);
  v.Field("public_ip", r.public_ip, kEmpty);
  v.Field("webpanel_url", r.webpanel_url, kEmpty);
  v.Field("webpanel_port", r.webpanel_port, kEmpty);
  v.Field("webpanel_device_id", r.webpanel_device_id, kEmpty);
}

template <class V>
void fields(V& v, ServersResp& r) {
  headFields(v, r);
  v.Field("servers", r.servers, kEmpty);
  v.Field("shared_servers", r.shared_servers, kEmpty);
}

template <class V>
void fields(V& v, ServerCreate& r) {
  v.Field("name", r.name);
  v.Field("game_id", r.game_id);
  v.Field("path", r.path);
  v.Field("port", r.port);
  v.Field("device_id", r.device_id, kEmpty);
  v.Field("game_version", r.game_version, kEmpty);
  v.Field("server_type", r.server_type, kEmpty);
  v.Field("ftp_port", r.ftp_port, kEmpty);
  v.Field("mysql_port", r.mysql_port, kEmpty);
}

template <class V>
void fields(V& v, CreateServerResp& r) {
  headFields(v, r);
  v.Field("server", r.server, kEmpty);
}

template <class V>
void fields(V& v, ExtraPort& r) {
  v.Field("port", r.port);
  v.Field("protocol", r.protocol, kEmpty);
  v.Field("label", r.label, kEmpty);
}

template <class V>
void fields(V& v, Game& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("slug", r.slug);
  v.Field("icon", r.icon, kEmpty);
  v.Field("cover", r.cover, kEmpty);
  v.Field("banner", r.banner, kEmpty);
  v.Field("description", r.description, kEmpty);
  v.Field("game_url", r.game_url, kEmpty);
  v.Field("type", r.type, kEmpty);
  v.Field("popular", r.popular, kEmpty);
  v.Field("is_new", r.is_new, kEmpty);
  v.Field("default_port", r.default_port, kEmpty);
  v.Field("protocol", r.protocol, kEmpty);
  v.Field("extra_ports", r.extra_ports, kEmpty);
  v.Field("platform_windows", r.platform_windows, kEmpty);
  v.Field("platform_linux", r.platform_linux, kEmpty);
  v.Field("platform_macos", r.platform_macos, kEmpty);
  v.Field("status", r.status, kEmpty);
  v.Field("order", r.order, kEmpty);
}

template <class V>
void fields(V& v, GamesResp& r) {
  headFields(v, r);
  v.Field("games", r.games, kEmpty);
}

template <class V>
void fields(V& v, AvatarBorder& r) {
  v.Field("key", r.key);
  v.Field("hex", r.hex);
  v.Field("animated", r.animated);
  v.Field("aurora", r.aurora);
}

template <class V>
void fields(V& v, User& r) {
  v.Field("id", r.id);
  v.Field("username", r.username, kEmpty);
  v.Field("email", r.email);
  v.Field("avatar", r.avatar);
  v.Field("avatar_border", r.avatar_border);
  v.Field("created_at", r.created_at, kEmpty);
  v.Field("updated_at", r.updated_at, kEmpty);
}

template <class V>
void fields(V& v, UserResp& r) {
  headFields(v, r);
  v.Field("user", r.user, kEmpty);
}

template <class V>
void fields(V& v, LoginResp& r) {
  headFields(v, r);
  v.Field("token", r.token, kEmpty);
  v.Field("refresh_token", r.refresh_token, kEmpty);
  v.Field("user", r.user, kEmpty);
}

template <class V>
void fields(V& v, Schedule& r) {
  v.Field("id", r.id);
  v.Field("user_id", r.user_id);
  v.Field("server_id", r.server_id);
  v.Field("name", r.name);
  v.Field("action", r.action);
  v.Field("command_text", r.command_text, kEmpty);
  v.Field("schedule_type", r.schedule_type);
  v.Field("run_at", r.run_at, kEmpty);
  v.Field("time_of_day", r.time_of_day, kEmpty);
  v.Field("days_of_week", r.days_of_week, kEmpty);
  v.Field("interval_minutes", r.interval_minutes, kEmpty);
  v.Field("last_run", r.last_run, kEmpty);
  v.Field("next_run", r.next_run, kEmpty);
  v.Field("enabled", r.enabled);
  v.Field("created_at", r.created_at, kEmpty);
  v.Field("backup_scope", r.backup_scope, kEmpty);
  v.Field("backup_database", r.backup_database, kEmpty);
}

template <class V>
void fields(V& v, ScheduleCreate& r) {
  v.Field("server_id", r.server_id);
  v.Field("name", r.name);
  v.Field("action", r.action);
  v.Field("schedule_type", r.schedule_type);
  v.Field("command_text", r.command_text, kEmpty);
  v.Field("run_at", r.run_at, kEmpty);
  v.Field("time_of_day", r.time_of_day, kEmpty);
  v.Field("days_of_week", r.days_of_week, kEmpty);
  v.Field("interval_minutes", r.interval_minutes, kEmpty);
  v.Field("enabled", r.enabled);
  v.Field("backup_scope", r.backup_scope, kEmpty);
  v.Field("backup_database", r.backup_database, kEmpty);
}

template <class V>
void fields(V& v, SchedulesResp& r) {
  headFields(v, r);
  v.Field("schedules", r.schedules, kEmpty);
}

template <class V>
void fields(V& v, Webhook& r) {
  v.Field("id", r.id);
  v.Field("user_id", r.user_id);
  v.Field("name", r.name);
  v.Field("url", r.url);
  v.Field("events", r.events);
  v.Field("event_config", r.event_config, kEmpty);
  v.Field("server_id", r.server_id, kEmpty);
  v.Field("enabled", r.enabled);
}

template <class V>
void fields(V& v, WebhookCreate& r) {
  v.Field("name", r.name);
  v.Field("url", r.url);
  v.Field("events", r.events);
  v.Field("event_config", r.event_config, kEmpty);
  v.Field("server_id", r.server_id, kEmpty);
  v.Field("enabled", r.enabled);
}

template <class V>
void fields(V& v, WebhooksResp& r) {
  headFields(v, r);
  v.Field("webhooks", r.webhooks, kEmpty);
}

template <class V>
void fields(V& v, SharedUser& r) {
  v.Field("share_id", r.share_id);
  v.Field("user_id", r.user_id, kEmpty);
  v.Field("shared_user_id", r.shared_user_id, kEmpty);
  v.Field("server_id", r.server_id);
  v.Field("email", r.email);
  v.Field("can_power_actions", r.can_power_actions);
  v.Field("can_send_commands", r.can_send_commands);
  v.Field("can_file_access", r.can_file_access);
  v.Field("can_schedules", r.can_schedules);
  v.Field("can_plugins", r.can_plugins);
  v.Field("can_database", r.can_database);
  v.Field("can_backups", r.can_backups);
  v.Field("created_at", r.created_at, kEmpty);
}

template <class V>
void fields(V& v, SharedUsersResp& r) {
  headFields(v, r);
  v.Field("shared_users", r.shared_users, kEmpty);
}

template <class V>
void fields(V& v, InstalledPluginInfo& r) {
  v.Field("id", r.id);
  v.Field("server_id", r.server_id);
  v.Field("user_id", r.user_id, kEmpty);
  v.Field("source", r.source);
  v.Field("external_id", r.external_id);
  v.Field("slug", r.slug, kEmpty);
  v.Field("name", r.name);
  v.Field("version", r.version, kEmpty);
  v.Field("file_path", r.file_path);
  v.Field("plugin_type", r.plugin_type);
  v.Field("icon_url", r.icon_url, kEmpty);
  v.Field("installed_at", r.installed_at, kEmpty);
}

template <class V>
void fields(V& v, InstalledPluginCreate& r) {
  v.Field("server_id", r.server_id);
  v.Field("source", r.source);
  v.Field("external_id", r.external_id);
  v.Field("slug", r.slug, kEmpty);
  v.Field("name", r.name);
  v.Field("version", r.version, kEmpty);
  v.Field("file_path", r.file_path);
  v.Field("plugin_type", r.plugin_type);
  v.Field("icon_url", r.icon_url, kEmpty);
}

template <class V>
void fields(V& v, InstalledPluginsResp& r) {
  headFields(v, r);
  v.Field("plugins", r.plugins, kEmpty);
}

template <class V>
void fields(V& v, InstalledPluginIDResp& r) {
  headFields(v, r, /*with_id=*/false);
  v.Field("id", r.id, kEmpty);
}

template <class V>
void fields(V& v, UserSettings& r) {
  v.Field("ftp_port", r.ftp_port);
  v.Field("mysql_port", r.mysql_port);
}

template <class V>
void fields(V& v, UserSettingsResp& r) {
  headFields(v, r);
  v.Field("settings", r.settings, kEmpty);
}

template <class V>
void fields(V& v, FarwireConnectResp& r) {
  headFields(v, r);
  v.Field("connect_url", r.connect_url, kEmpty);
  v.Field("mode", r.mode, kEmpty);
  v.Field("state", r.state, kEmpty);
  v.Field("poll_url", r.poll_url, kEmpty);
  v.Field("expires_in", r.expires_in, kEmpty);
}

template <class V>
void fields(V& v, FarwireConnectStatusResp& r) {
  headFields(v, r);
  v.Field("connected", r.connected, kEmpty);
  v.Field("status", r.status, kEmpty);
  v.Field("farwire_email", r.farwire_email, kEmpty);
  v.Field("farwire_user_id", r.farwire_user_id, kEmpty);
  v.Field("expires_in", r.expires_in, kEmpty);
  v.Field("service_token", r.service_token, kEmpty);
}

template <class V>
void fields(V& v, FarwireQuotaInfo& r) {
  v.Field("tunnels_used", r.tunnels_used);
  v.Field("tunnels_limit", r.tunnels_limit);
  v.Field("extra_ports_used", r.extra_ports_used);
  v.Field("extra_ports_limit", r.extra_ports_limit);
}

template <class V>
void fields(V& v, FarwireStatusResp& r) {
  headFields(v, r);
  connectedField(v, r);
  v.Field("farwire_email", r.farwire_email, kEmpty);
  v.Field("farwire_user_id", r.farwire_user_id, kEmpty);
  v.Field("connected_at", r.connected_at, kEmpty);
  v.Field("service_token", r.service_token, kEmpty);
  v.Field("quota", r.quota, kEmpty);
}

template <class V>
void fields(V& v, DiscordConnectResp& r) {
  headFields(v, r);
  v.Field("connect_url", r.connect_url, kEmpty);
}

template <class V>
void fields(V& v, DiscordStatusResp& r) {
  headFields(v, r);
  v.Field("connected", r.connected, kEmpty);
  v.Field("discord_user_id", r.discord_user_id, kEmpty);
  v.Field("discord_username", r.discord_username, kEmpty);
  v.Field("discord_avatar", r.discord_avatar, kEmpty);
  v.Field("connected_at", r.connected_at, kEmpty);
  v.Field("reauth_required", r.reauth_required, kEmpty);
}

template <class V>
void fields(V& v, DiscordGuildInfo& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("icon", r.icon, kEmpty);
  v.Field("owner", r.owner, kEmpty);
}

template <class V>
void fields(V& v, DiscordGuildsResp& r) {
  headFields(v, r);
  v.Field("connected", r.connected, kEmpty);
  v.Field("guilds", r.guilds, kEmpty);
}

template <class V>
void fields(V& v, FwGamePreset& r) {
  v.Field("id", r.id);
  v.Field("slug", r.slug);
}

template <class V>
void fields(V& v, FarwireExtraPort& r) {
  v.Field("id", r.id, kEmpty);
  v.Field("tunnel_id", r.tunnel_id, kEmpty);
  v.Field("label", r.label, kEmpty);
  v.Field("local_port", r.local_port, kEmpty);
  v.Field("remote_port", r.remote_port, kEmpty);
  v.Field("protocol", r.protocol, kEmpty);
  v.Field("created_at", r.created_at, kEmpty);
  v.Field("updated_at", r.updated_at, kEmpty);
}

template <class V>
void fields(V& v, TunnelInfo& r) {
  v.Field("id", r.id, kEmpty);
  v.Field("tunnel_id", r.tunnel_id, kEmpty);
  v.Field("farwire_id", r.farwire_id, kEmpty);
  v.Field("type", r.type, kEmpty);
  v.Field("ip", r.ip, kEmpty);
  v.Field("region", r.region, kEmpty);
  v.Field("connection_address", r.connection_address, kEmpty);
  v.Field("address", r.address, kEmpty);
  v.Field("connection_host", r.connection_host, kEmpty);
  v.Field("control_host", r.control_host, kEmpty);
  v.Field("control_token", r.control_token, kEmpty);
  v.Field("remote_port", r.remote_port, kEmpty);
  v.Field("local_port", r.local_port, kEmpty);
  v.Field("local_host", r.local_host, kEmpty);
  v.Field("port", r.port, kEmpty);
  v.Field("protocol", r.protocol, kEmpty);
  v.Field("status", r.status, kEmpty);
  v.Field("extra_ports", r.extra_ports, kEmpty);
  v.Field("game_preset_id", r.game_preset_id, kEmpty);
  v.Field("game_preset", r.game_preset, kEmpty);
}

template <class V>
void fields(V& v, ServerTunnelResp& r) {
  headFields(v, r);
  v.Field("tunnel_id", r.tunnel_id, kEmpty);
  v.Field("farwire_id", r.farwire_id, kEmpty);
  v.Field("port", r.port, kEmpty);
  v.Field("protocol", r.protocol, kEmpty);
  v.Field("type", r.type, kEmpty);
  v.Field("ip", r.ip, kEmpty);
  v.Field("region", r.region, kEmpty);
  v.Field("connection_address", r.connection_address, kEmpty);
  v.Field("address", r.address, kEmpty);
  v.Field("connection_host", r.connection_host, kEmpty);
  v.Field("control_host", r.control_host, kEmpty);
  v.Field("control_token", r.control_token, kEmpty);
  v.Field("remote_port", r.remote_port, kEmpty);
  v.Field("local_port", r.local_port, kEmpty);
  v.Field("local_host", r.local_host, kEmpty);
  v.Field("status", r.status, kEmpty);
  v.Field("extra_ports", r.extra_ports, kEmpty);
}

template <class V>
void fields(V& v, CreateTunnelResp& r) {
  headFields(v, r);
  v.Field("tunnel", r.tunnel, kEmpty);
}

template <class V>
void fields(V& v, CreateServiceTunnelResp& r) {
  headFields(v, r);
  v.Field("tunnel", r.tunnel, kEmpty);
}

template <class V>
void fields(V& v, ToggleTunnelResp& r) {
  headFields(v, r);
  v.Field("type", r.type, kEmpty);
  v.Field("new_status", r.new_status, kEmpty);
}

template <class V>
void fields(V& v, ServiceTunnelInfo& r) {
  v.Field("id", r.id);
  v.Field("device_id", r.device_id, kEmpty);
  v.Field("tunnel_id", r.tunnel_id, kEmpty);
  v.Field("farwire_id", r.farwire_id, kEmpty);
  v.Field("port", r.port);
  v.Field("protocol", r.protocol, kEmpty);
  v.Field("type", r.type, kEmpty);
  v.Field("ip", r.ip, kEmpty);
  v.Field("region", r.region, kEmpty);
  v.Field("connection_address", r.connection_address, kEmpty);
  v.Field("address", r.address, kEmpty);
  v.Field("connection_host", r.connection_host, kEmpty);
  v.Field("control_host", r.control_host, kEmpty);
  v.Field("control_token", r.control_token, kEmpty);
  v.Field("remote_port", r.remote_port, kEmpty);
  v.Field("local_port", r.local_port, kEmpty);
  v.Field("local_host", r.local_host, kEmpty);
  v.Field("status", r.status, kEmpty);
  v.Field("extra_ports", r.extra_ports, kEmpty);
}

template <class V>
void fields(V& v, ServiceTunnelsResp& r) {
  headFields(v, r);
  v.Field("tunnels", r.tunnels, kEmpty);
  if constexpr (V::kDecoding) {
    const base::Json* raw = v.Raw("tunnels");
    r.tunnels_present = raw && raw->is_array();
  }
}

KV_API_DEFINE_RECORD(BaseResp)
// The slug is normalised once, here, where every server record enters the program: the rest of
// it compares slugs as the game catalogue spells them (lower case, no blanks).
Status RecordJson<Server>::From(const base::Json& j, Server& out) {
  auto st = detail::FromJsonImpl(j, out);
  if (st) out.game_slug = base::ToLower(base::TrimSpace(out.game_slug));
  return st;
}
base::OrderedJson RecordJson<Server>::To(const Server& v) { return detail::ToJsonImpl(v); }
KV_API_DEFINE_RECORD(ServersResp)
KV_API_DEFINE_RECORD(ServerCreate)
KV_API_DEFINE_RECORD(CreateServerResp)
KV_API_DEFINE_RECORD(ExtraPort)
// A game's slug is normalised where the account's catalogue enters the program, as a server's.
Status RecordJson<Game>::From(const base::Json& j, Game& out) {
  auto st = detail::FromJsonImpl(j, out);
  if (st) out.slug = base::ToLower(base::TrimSpace(out.slug));
  return st;
}
base::OrderedJson RecordJson<Game>::To(const Game& v) { return detail::ToJsonImpl(v); }
KV_API_DEFINE_RECORD(GamesResp)
KV_API_DEFINE_RECORD(AvatarBorder)
KV_API_DEFINE_RECORD(User)
KV_API_DEFINE_RECORD(UserResp)
KV_API_DEFINE_RECORD(LoginResp)
KV_API_DEFINE_RECORD(Schedule)
KV_API_DEFINE_RECORD(ScheduleCreate)
KV_API_DEFINE_RECORD(SchedulesResp)
KV_API_DEFINE_RECORD(Webhook)
KV_API_DEFINE_RECORD(WebhookCreate)
KV_API_DEFINE_RECORD(WebhooksResp)
KV_API_DEFINE_RECORD(SharedUser)
KV_API_DEFINE_RECORD(SharedUsersResp)
KV_API_DEFINE_RECORD(InstalledPluginInfo)
KV_API_DEFINE_RECORD(InstalledPluginCreate)
KV_API_DEFINE_RECORD(InstalledPluginsResp)
KV_API_DEFINE_RECORD(InstalledPluginIDResp)
KV_API_DEFINE_RECORD(UserSettings)
KV_API_DEFINE_RECORD(UserSettingsResp)
KV_API_DEFINE_RECORD(FarwireConnectResp)
KV_API_DEFINE_RECORD(FarwireConnectStatusResp)
KV_API_DEFINE_RECORD(FarwireQuotaInfo)
KV_API_DEFINE_RECORD(FarwireStatusResp)
KV_API_DEFINE_RECORD(DiscordConnectResp)
KV_API_DEFINE_RECORD(DiscordStatusResp)
KV_API_DEFINE_RECORD(DiscordGuildInfo)
KV_API_DEFINE_RECORD(DiscordGuildsResp)
KV_API_DEFINE_RECORD(FwGamePreset)
KV_API_DEFINE_RECORD(FarwireExtraPort)
KV_API_DEFINE_RECORD(TunnelInfo)
KV_API_DEFINE_RECORD(ServerTunnelResp)
KV_API_DEFINE_RECORD(CreateTunnelResp)
KV_API_DEFINE_RECORD(CreateServiceTunnelResp)
KV_API_DEFINE_RECORD(ToggleTunnelResp)
KV_API_DEFINE_RECORD(ServiceTunnelInfo)
KV_API_DEFINE_RECORD(ServiceTunnelsResp)

}  // namespace kv::api
