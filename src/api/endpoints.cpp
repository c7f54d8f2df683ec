// The account API's endpoint wrappers: servers, schedules, webhooks, shares, installed
// plugins, account settings, the Farwire and Discord links and tunnels.
#include <fmt/format.h>

#include <map>

#include "api/client.h"
#include "api/country.h"
#include "base/strings.h"

namespace kv::api {

namespace {

using base::OrderedJson;

OrderedJson toOrdered(const base::Json& j) {
  switch (j.type()) {
    case base::Json::value_t::object: {
      OrderedJson o = OrderedJson::object();
      for (const auto& [k, v] : j.items()) o[k] = toOrdered(v);
      return o;
    }
    case base::Json::value_t::array: {
      OrderedJson a = OrderedJson::array();
      for (const auto& v : j) a.push_back(toOrdered(v));
      return a;
    }
    case base::Json::value_t::boolean:
      return j.get<bool>();
    case base::Json::value_t::number_integer:
      return j.get<std::int64_t>();
    case base::Json::value_t::number_unsigned:
      return j.get<std::uint64_t>();
    case base::Json::value_t::number_float:
      return j.get<double>();
    case base::Json::value_t::string:
      return j.get<std::string>();
    default:
      return nullptr;
  }
}

// The caller's field map with `key` set to `id`; keys go out in alphabetical order.
OrderedJson fieldMap(base::Json fields, const char* key, std::int64_t id) {
  if (!fields.is_object()) fields = base::Json::object();
  fields[key] = id;
  return toOrdered(fields);
}

// "path?k=v&..." with keys in alphabetical order; the bare path when there are none.
std::string withQuery(std::string path, const std::map<std::string, std::string>& query) {
  std::string sep = "?";
  for (const auto& [k, v] : query) {
    path += sep + base::QueryEscape(k) + "=" + base::QueryEscape(v);
    sep = "&";
  }
  return path;
}

OrderedJson permissions(const Client::SharePermissions& p) {
  return {{"can_power_actions", p.power_actions},
          {"can_send_commands", p.send_commands},
          {"can_file_access", p.file_access},
          {"can_schedules", p.schedules},
          {"can_plugins", p.plugins},
          {"can_database", p.database},
          {"can_backups", p.backups}};
}

const OrderedJson kEmptyObject = OrderedJson::object();

}  // namespace

// Servers.

Result<CreateServerResp> Client::CreateServer(const Context& ctx, const ServerCreate& server) {
  auto body = ToJson(server);
  return call<CreateServerResp>(ctx, "POST", "/api/v1/servers", &body);
}

Result<BaseResp> Client::DeleteServer(const Context& ctx, std::int64_t server_id) {
  OrderedJson body = {{"server_id", server_id}};
  return call<BaseResp>(ctx, "DELETE", "/api/v1/servers", &body);
}

Result<BaseResp> Client::UpdateServer(const Context& ctx, std::int64_t server_id,
                                      base::Json fields) {
  auto body = fieldMap(std::move(fields), "server_id", server_id);
  return call<BaseResp>(ctx, "PUT", "/api/v1/servers", &body);
}

Result<BaseResp> Client::ClaimServer(const Context& ctx, std::int64_t server_id,
                                     base::Json fields) {
  auto body = fieldMap(std::move(fields), "server_id", server_id);
  return call<BaseResp>(ctx, "POST", "/api/v1/servers/claim", &body);
}

// Schedules.

Result<SchedulesResp> Client::GetSchedules(const Context& ctx, std::int64_t server_id) {
  std::string path = "/api/v1/schedules";
  if (server_id > 0) path += "?server_id=" + std::to_string(server_id);
  return call<SchedulesResp>(ctx, "GET", path);
}

std::pair<BaseResp, Status> Client::CreateSchedule(const Context& ctx,
                                                   const ScheduleCreate& schedule) {
  auto body = ToJson(schedule);
  auto created = call<BaseResp>(ctx, "POST", "/api/v1/schedules", &body);
  if (!created) return {BaseResp{}, Fail(created.error())};
  BaseResp reply = std::move(*created);
  if (!reply.OK()) return {std::move(reply), Ok()};

  // The service may rewrite the command text on creation; a player-policy line must survive
  // as typed, so it is written once more.
  std::int64_t id = reply.id.Int();
  if (id <= 0 || base::EqualFold(schedule.action, "command") ||
      !base::StartsWithFold(schedule.command_text, "@kv-policy:")) {
    return {std::move(reply), Ok()};
  }
  auto updated = UpdateSchedule(ctx, id, {{"command_text", schedule.command_text}});
  // The schedule exists: its reply carries the id the caller needs to act on it.
  if (!updated) return {std::move(reply), Fail(updated.error())};
  if (!updated->OK()) {
    (void)DeleteSchedule(ctx, id);
    reply.success = false;
    reply.status_code = updated->status_code;
    reply.error = !updated->error.empty() ? updated->error : updated->message;
    if (reply.error.empty()) {
      reply.error = "The schedule was created, but its player policy could not be saved.";
    }
  }
  return {std::move(reply), Ok()};
}

Result<BaseResp> Client::UpdateSchedule(const Context& ctx, std::int64_t schedule_id,
                                        base::Json fields) {
  auto body = fieldMap(std::move(fields), "id", schedule_id);
  return call<BaseResp>(ctx, "PUT", "/api/v1/schedules", &body);
}

Result<BaseResp> Client::DeleteSchedule(const Context& ctx, std::int64_t schedule_id) {
  OrderedJson body = {{"id", schedule_id}};
  return call<BaseResp>(ctx, "DELETE", "/api/v1/schedules", &body);
}

// Webhooks.

Result<WebhooksResp> Client::GetWebhooks(const Context& ctx, std::int64_t server_id) {
  std::string path = "/api/v1/webhooks";
  if (server_id > 0) path += "?server_id=" + std::to_string(server_id);
  return call<WebhooksResp>(ctx, "GET", path);
}

Result<BaseResp> Client::CreateWebhook(const Context& ctx, const std::string& name,
                                       const std::string& url, const std::string& events,
                                       std::optional<base::Json> event_config,
                                       std::optional<std::int64_t> server_id,
                                       std::int64_t enabled) {
  auto body = ToJson(WebhookCreate{.name = name,
                                   .url = url,
                                   .events = events,
                                   .event_config = std::move(event_config),
                                   .server_id = server_id,
                                   .enabled = enabled == 0 ? 1 : enabled});
  return call<BaseResp>(ctx, "POST", "/api/v1/webhooks", &body);
}

Result<BaseResp> Client::UpdateWebhook(const Context& ctx, std::int64_t webhook_id,
                                       base::Json fields) {
  auto body = fieldMap(std::move(fields), "id", webhook_id);
  return call<BaseResp>(ctx, "PUT", "/api/v1/webhooks", &body);
}

Result<BaseResp> Client::DeleteWebhook(const Context& ctx, std::int64_t webhook_id) {
  OrderedJson body = {{"id", webhook_id}};
  return call<BaseResp>(ctx, "DELETE", "/api/v1/webhooks", &body);
}

// Server shares.

Result<SharedUsersResp> Client::GetSharedUsers(const Context& ctx, std::int64_t server_id) {
  return call<SharedUsersResp>(ctx, "GET",
                               "/api/v1/servers/share?server_id=" + std::to_string(server_id));
}

Result<BaseResp> Client::ShareServer(const Context& ctx, std::int64_t server_id,
                                     const std::string& email, const SharePermissions& perms) {
  auto body = permissions(perms);
  body["server_id"] = server_id;
  body["email"] = email;
  return call<BaseResp>(ctx, "POST", "/api/v1/servers/share", &body);
}

Result<BaseResp> Client::UpdateSharePermissions(const Context& ctx, std::int64_t share_id,
                                                const SharePermissions& perms) {
  auto body = permissions(perms);
  body["share_id"] = share_id;
  return call<BaseResp>(ctx, "PUT", "/api/v1/servers/share", &body);
}

Result<BaseResp> Client::UnshareServer(const Context& ctx, std::int64_t share_id) {
  OrderedJson body = {{"share_id", share_id}};
  return call<BaseResp>(ctx, "POST", "/api/v1/servers/unshare", &body);
}

// Installed plugins.

Result<InstalledPluginsResp> Client::GetInstalledPlugins(const Context& ctx,
                                                         std::int64_t server_id) {
  return call<InstalledPluginsResp>(ctx, "GET",
                                    "/api/v1/plugins?server_id=" + std::to_string(server_id));
}

Result<InstalledPluginIDResp> Client::RegisterInstalledPlugin(const Context& ctx,
                                                              const InstalledPluginCreate& plugin) {
  auto body = ToJson(plugin);
  return call<InstalledPluginIDResp>(ctx, "POST", "/api/v1/plugins", &body);
}

Result<BaseResp> Client::UpdateInstalledPlugin(const Context& ctx, std::int64_t plugin_id,
                                               base::Json fields) {
  auto body = fieldMap(std::move(fields), "id", plugin_id);
  return call<BaseResp>(ctx, "PUT", "/api/v1/plugins", &body);
}

Result<BaseResp> Client::UninstallPlugin(const Context& ctx, std::int64_t plugin_id) {
  OrderedJson body = {{"id", plugin_id}};
  return call<BaseResp>(ctx, "DELETE", "/api/v1/plugins", &body);
}

// Account settings.

Result<UserSettingsResp> Client::GetSettings(const Context& ctx) {
  return call<UserSettingsResp>(ctx, "GET", "/api/v1/settings");
}

Result<BaseResp> Client::UpdateSettings(const Context& ctx, std::optional<std::int64_t> ftp_port,
                                        std::optional<std::int64_t> mysql_port) {
  OrderedJson body = OrderedJson::object();
  if (ftp_port) body["ftp_port"] = *ftp_port;
  if (mysql_port) body["mysql_port"] = *mysql_port;
  return call<BaseResp>(ctx, "PUT", "/api/v1/settings", &body);
}

// The Farwire account link.

Result<FarwireConnectResp> Client::FarwireConnect(const Context& ctx, const std::string& mode) {
  OrderedJson body = OrderedJson::object();
  if (!mode.empty()) body["mode"] = mode;
  return call<FarwireConnectResp>(ctx, "POST", "/api/v1/farwire/connect", &body);
}

Result<FarwireConnectStatusResp> Client::FarwireConnectStatus(const Context& ctx,
                                                              const std::string& state) {
  return call<FarwireConnectStatusResp>(
      ctx, "GET", withQuery("/api/v1/farwire/connect/status", {{"state", state}}));
}

Result<FarwireStatusResp> Client::FarwireStatus(const Context& ctx) {
  return call<FarwireStatusResp>(ctx, "GET", "/api/v1/farwire/status");
}

Result<BaseResp> Client::FarwireDisconnect(const Context& ctx) {
  return call<BaseResp>(ctx, "POST", "/api/v1/farwire/disconnect", &kEmptyObject);
}

// The Discord link.

Result<DiscordConnectResp> Client::DiscordConnect(const Context& ctx) {
  return call<DiscordConnectResp>(ctx, "POST", "/api/v1/discord/connect", &kEmptyObject);
}

Result<DiscordStatusResp> Client::DiscordStatus(const Context& ctx) {
  return call<DiscordStatusResp>(ctx, "GET", "/api/v1/discord/status");
}

Result<BaseResp> Client::DiscordDisconnect(const Context& ctx) {
  return call<BaseResp>(ctx, "POST", "/api/v1/discord/disconnect", &kEmptyObject);
}

Result<DiscordGuildsResp> Client::DiscordGuilds(const Context& ctx) {
  return call<DiscordGuildsResp>(ctx, "GET", "/api/v1/discord/guilds");
}

// Server tunnels.

Result<ServerTunnelResp> Client::GetServerTunnel(const Context& ctx, std::int64_t server_id,
                                                 const std::string& type) {
  std::map<std::string, std::string> query;
  if (server_id > 0) query["server_id"] = std::to_string(server_id);
  if (!type.empty()) query["type"] = type;
  return call<ServerTunnelResp>(ctx, "GET", withQuery("/api/v1/tunnels", query));
}

Result<CreateTunnelResp> Client::CreateTunnel(const Context& ctx, std::int64_t server_id,
                                              const std::string& protocol, std::int64_t local_port,
                                              const std::string& name, const std::string& type,
                                              const std::string& region) {
  auto trimmed_region = base::TrimSpace(region);
  auto trimmed_name = base::TrimSpace(name);
  auto trimmed_type = base::TrimSpace(type);
  OrderedJson body = {{"local_port", local_port},
                      {"protocol", protocol},
                      {"region", trimmed_region.empty() ? "auto" : std::string(trimmed_region)},
                      {"country", currentUserCountryEnglish()}};
  if (server_id > 0) body["server_id"] = server_id;
  if (!trimmed_name.empty()) body["name"] = std::string(trimmed_name);
  // A server's own tunnel carries no type.
  if (!trimmed_type.empty() && !base::EqualFold(trimmed_type, "server")) {
    body["type"] = std::string(trimmed_type);
  }
  return call<CreateTunnelResp>(ctx, "POST", "/api/v1/tunnels/create", &body);
}

Result<ToggleTunnelResp> Client::ToggleTunnel(const Context& ctx, std::int64_t server_id,
                                              const std::string& type) {
  OrderedJson body = {{"server_id", server_id}, {"type", type}, {"device_id", DeviceID()}};
  return call<ToggleTunnelResp>(ctx, "POST", "/api/v1/tunnels/toggle", &body);
}

Result<BaseResp> Client::DeleteServerTunnel(const Context& ctx, std::int64_t server_id,
                                            const std::string& type) {
  OrderedJson body = {{"server_id", server_id}, {"type", type}};
  return call<BaseResp>(ctx, "DELETE", "/api/v1/tunnels", &body);
}

// Service tunnels.

Result<ServiceTunnelsResp> Client::GetServiceTunnels(const Context& ctx) {
  return call<ServiceTunnelsResp>(ctx, "GET", "/api/v1/tunnels/services");
}

Result<CreateServiceTunnelResp> Client::CreateServiceTunnel(const Context& ctx,
                                                            const std::string& type,
                                                            const std::string& protocol,
                                                            std::int64_t local_port, bool tls,
                                                            const std::string& name,
                                                            std::optional<std::int64_t> server_id) {
  OrderedJson body = {{"type", type},
                      {"protocol", protocol},
                      {"local_port", local_port},
                      {"country", currentUserCountryEnglish()},
                      {"device_id", DeviceID()}};
  if (tls) body["ssl"] = true;
  if (auto n = base::TrimSpace(name); !n.empty()) body["name"] = std::string(n);
  if (server_id && *server_id > 0) body["server_id"] = *server_id;
  return call<CreateServiceTunnelResp>(ctx, "POST", "/api/v1/tunnels/service/create", &body);
}

Result<BaseResp> Client::DeleteServiceTunnel(const Context& ctx, const std::string& type) {
  OrderedJson body = {{"type", type}, {"device_id", DeviceID()}};
  return call<BaseResp>(ctx, "DELETE", "/api/v1/tunnels/service", &body);
}

}  // namespace kv::api
