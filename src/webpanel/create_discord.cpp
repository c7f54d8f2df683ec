// The Discord-bot pieces the create flow needs: who a token belongs to, which guilds the bot is
// in, its token file and its default folder.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "install/install.h"
#include "net/http_client.h"
#include "platform/folders.h"
#include "webpanel/detail/create.h"

namespace kv::webpanel::detail {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDeveloperPortal = "https://discord.com/developers/applications";
// Discord's replies here are a few kilobytes; a bigger one is not Discord.
constexpr std::size_t kDiscordReplyCap = 1 << 20;
constexpr std::chrono::seconds kDiscordTimeout{15};

Result<net::HttpClient::Response> discordGet(const Context& ctx, const std::string& url,
                                             std::string_view token) {
  net::HttpClient http(net::HttpClient::Options{.timeout = kDiscordTimeout});
  net::HttpClient::Request r;
  r.url = url;
  r.headers.emplace("Authorization", "Bot " + std::string(token));
  r.max_body_bytes = kDiscordReplyCap;
  return http.Do(ctx, r);
}

std::string discordText(const base::Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

}  // namespace

Result<BotIdentity> ResolveBotIdentity(const Context& ctx, const std::string& api_url,
                                       std::string_view token) {
  token = base::TrimSpace(token);
  if (token.empty()) return Fail("bot token is required");
  auto resp = discordGet(ctx, api_url + "/users/@me", token);
  if (!resp) return Fail("could not reach Discord: " + resp.error().What());
  if (resp->status == 401) {
    return Fail(std::string("invalid bot token. Copy it from the Bot tab of your application at ") +
                kDeveloperPortal);
  }
  if (resp->status < 200 || resp->status > 299) {
    return Fail("Discord returned " + std::to_string(resp->status) + " while validating the token");
  }
  auto j = base::ParseJson(resp->body);
  if (!j || !j->is_object()) return Fail("could not reach Discord: unreadable reply");
  BotIdentity id;
  id.id = discordText(*j, "id");
  id.name = discordText(*j, "username");
  if (id.name.empty()) id.name = "bot";
  id.tag = id.name;
  if (std::string d = discordText(*j, "discriminator"); !d.empty() && d != "0") id.tag += "#" + d;
  if (std::string a = discordText(*j, "avatar"); !a.empty() && !id.id.empty()) {
    id.avatar = "https://cdn.discordapp.com/avatars/" + id.id + "/" + a + ".png?size=128";
  }
  return id;
}

std::pair<BotPresenceInfo, Status> BotPresence(const Context& ctx, const std::string& api_url,
                                               std::string_view token) {
  BotPresenceInfo out;
  token = base::TrimSpace(token);
  if (token.empty()) return {out, Fail("bot token is empty")};
  auto me = discordGet(ctx, api_url + "/users/@me", token);
  if (!me) return {out, Fail(me.error())};
  if (me->status < 200 || me->status > 299) {
    return {out, Fail("Discord returned " + std::to_string(me->status))};
  }
  auto j = base::ParseJson(me->body);
  if (j) out.id = discordText(*j, "id");
  auto guilds = discordGet(ctx, api_url + "/users/@me/guilds", token);
  if (!guilds) return {out, Fail(guilds.error())};
  if (guilds->status < 200 || guilds->status > 299) {
    return {out, Fail("Discord returned " + std::to_string(guilds->status))};
  }
  auto list = base::ParseJson(guilds->body);
  if (!list || !list->is_array()) return {out, Fail("unreadable guild list")};
  for (const auto& g : *list) {
    if (std::string gid = discordText(g, "id"); !gid.empty()) out.guilds.insert(gid);
  }
  return {out, Ok()};
}

std::string ReadBotToken(const std::string& folder) {
  std::ifstream in(fs::path(folder) / ".env");
  std::string line;
  constexpr std::string_view kKey = "DISCORD_BOT_TOKEN=";
  // A token line is short; a huge .env is read only as far as a sane file goes.
  for (std::size_t n = 0; n < 10000 && std::getline(in, line); ++n) {
    std::string_view t = base::TrimSpace(line);
    if (t.starts_with(kKey)) return std::string(base::TrimSpace(t.substr(kKey.size())));
  }
  return "";
}

}  // namespace kv::webpanel::detail
