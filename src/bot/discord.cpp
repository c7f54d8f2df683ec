#include "bot/discord.h"

#include <algorithm>
#include <cstdio>

#include "base/strings.h"
#include "net/download.h"

namespace kv::bot {

namespace {

constexpr std::string_view kDiscordUserAgent = "kestrovago/2.0.0.0";
constexpr std::string_view kDiscordCDN = "https://cdn.discordapp.com";

std::string authorization(std::string_view token) {
  return "Bot " + std::string(base::TrimSpace(token));
}

bool okStatus(int status) { return status >= 200 && status <= 299; }

// Decoding the parts of Discord's objects this client reads: a missing or null key leaves the
// default, a value of another type fails the decoding.
Error decodeError(std::string_view key, std::string_view want) {
  return Error("cannot decode Discord's reply: \"" + std::string(key) + "\" is not " +
               std::string(want));
}

Status readText(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(decodeError(key, "text"));
  out = it->get<std::string>();
  return Ok();
}

template <class Int>
Status readInt(const base::Json& obj, const char* key, Int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_number_integer()) return Fail(decodeError(key, "a whole number"));
  out = it->get<Int>();
  return Ok();
}

Status readBool(const base::Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Fail(decodeError(key, "true or false"));
  out = it->get<bool>();
  return Ok();
}

Result<const base::Json*> objectsOf(const base::Json& list) {
  if (!list.is_array()) return Fail("cannot decode Discord's reply: not a list");
  for (const auto& item : list) {
    if (!item.is_object()) return Fail("cannot decode Discord's reply: not a list of objects");
  }
  return &list;
}

std::string guildPath(std::string_view guild_id, std::string_view what) {
  std::string p = "guilds/" + EscapePathSegment(guild_id);
  if (!what.empty()) p += "/" + std::string(what);
  return p;
}

std::string messagesPath(std::string_view channel_id) {
  return "channels/" + EscapePathSegment(channel_id) + "/messages";
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : segment) {
    auto u = static_cast<unsigned char>(c);
    bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

std::string GuildEmoji::URL() const {
  return std::string(kDiscordCDN) + "/emojis/" + id + "." + (animated ? "gif" : "png") + "?size=48";
}

DiscordClient::DiscordClient(DiscordOptions opts)
    : opts_(std::move(opts)),
      http_(net::HttpClient::Options{.timeout = opts_.exchange_limit,
                                     .user_agent = std::string(kDiscordUserAgent)}) {}

Result<net::HttpClient::Response> DiscordClient::exchange(
    const Context& ctx, std::string_view method, const std::string& path, std::string_view token,
    const std::optional<std::string>& body) const {
  // An id of "." or ".." would be resolved as a dot segment by the HTTP client: message ".."
  // of a channel would address the channel itself.
  for (const auto& segment : base::Split(path, '/')) {
    if (segment == "." || segment == "..") return Fail("not a Discord id: \"" + segment + "\"");
  }
  std::string base = opts_.api_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::HttpClient::Request r;
  r.method = std::string(method);
  r.url = base + "/" + path;
  r.headers.emplace("Authorization", authorization(token));
  if (body) {
    r.body = *body;
    r.headers.emplace("Content-Type", "application/json");
  }
  r.timeout = opts_.exchange_limit;
  r.follow_redirects = false;
  r.max_body_bytes = opts_.max_reply_bytes;
  return http_.Do(ctx, r);
}

Status DiscordClient::botGET(const Context& ctx, std::string_view token, const std::string& path,
                             base::Json* into) const {
  auto resp = exchange(ctx, "GET", path, token, std::nullopt);
  if (!resp) return Fail(resp.error());
  if (!okStatus(resp->status)) {
    return Fail("discord returned " + net::StatusLine(resp->status, resp->reason));
  }
  if (into == nullptr) return Ok();
  auto j = base::ParseJsonBounded(resp->body);
  if (!j) return Fail(j.error());
  *into = std::move(*j);
  return Ok();
}

Result<DiscordClient::Reply> DiscordClient::botDo(const Context& ctx, std::string_view method,
                                                  const std::string& path, std::string_view token,
                                                  const std::optional<std::string>& body) const {
  auto resp = exchange(ctx, method, path, token, body);
  if (!resp) return Fail(resp.error());
  return Reply{.status = resp->status, .body = std::move(resp->body)};
}

Result<BotIdentity> DiscordClient::ResolveBotIdentity(const Context& ctx,
                                                      std::string_view token) const {
  token = base::TrimSpace(token);
  if (token.empty()) return Fail("bot token is required");
  auto resp = exchange(ctx, "GET", "users/@me", token, std::nullopt);
  if (!resp) return Fail(Wrap(resp.error(), "could not reach Discord"));
  if (resp->status == 401) {
    return Fail("invalid bot token. Copy it from the Bot tab of your application at " +
                std::string(kDeveloperPortal));
  }
  if (!okStatus(resp->status)) {
    return Fail("Discord returned " + net::StatusLine(resp->status, resp->reason) +
                " while validating the token");
  }
  auto j = base::ParseJsonBounded(resp->body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("cannot decode Discord's reply: not an object");
  BotIdentity id;
  std::string discriminator, avatar;
  for (auto st : {readText(*j, "id", id.id), readText(*j, "username", id.name),
                  readText(*j, "discriminator", discriminator), readText(*j, "avatar", avatar)}) {
    if (!st) return Fail(st.error());
  }
  if (id.name.empty()) id.name = "bot";
  id.tag = id.name;
  if (!discriminator.empty() && discriminator != "0") id.tag += "#" + discriminator;
  if (!id.id.empty() && !avatar.empty()) {
    id.avatar = std::string(kDiscordCDN) + "/avatars/" + id.id + "/" + avatar + ".png?size=128";
  }
  return id;
}

std::pair<BotPresenceInfo, Status> DiscordClient::BotPresence(const Context& ctx,
                                                              std::string_view token) const {
  BotPresenceInfo out;
  token = base::TrimSpace(token);
  if (token.empty()) return {out, Fail("bot token is empty")};
  base::Json me;
  if (auto st = botGET(ctx, token, "users/@me", &me); !st) return {out, st};
  std::string id;
  if (!me.is_object()) return {out, Fail("cannot decode Discord's reply: not an object")};
  if (auto st = readText(me, "id", id); !st) return {out, st};
  out.id = id;
  base::Json guilds;
  if (auto st = botGET(ctx, token, "users/@me/guilds", &guilds); !st) return {out, st};
  auto list = objectsOf(guilds);
  if (!list) return {out, Fail(list.error())};
  std::set<std::string> found;
  for (const auto& g : **list) {
    std::string gid;
    if (auto st = readText(g, "id", gid); !st) return {out, st};
    if (!gid.empty()) found.insert(gid);
  }
  out.guilds = std::move(found);
  return {out, Ok()};
}

Result<std::vector<GuildChannel>> DiscordClient::GetGuildChannels(const Context& ctx,
                                                                  std::string_view token,
                                                                  std::string_view guild_id) const {
  base::Json j;
  if (auto st = botGET(ctx, token, guildPath(guild_id, "channels"), &j); !st) {
    return Fail(st.error());
  }
  auto list = objectsOf(j);
  if (!list) return Fail(list.error());
  std::vector<GuildChannel> out;
  for (const auto& item : **list) {
    GuildChannel c;
    for (auto st :
         {readText(item, "id", c.id), readText(item, "name", c.name), readInt(item, "type", c.type),
          readText(item, "parent_id", c.parent_id), readInt(item, "position", c.position)}) {
      if (!st) return Fail(st.error());
    }
    if (c.type == 0 || c.type == 2 || c.type == 4 || c.type == 5) out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const GuildChannel& a, const GuildChannel& b) {
    return a.position < b.position;
  });
  return out;
}

Result<std::vector<GuildRole>> DiscordClient::GetGuildRoles(const Context& ctx,
                                                            std::string_view token,
                                                            std::string_view guild_id) const {
  base::Json j;
  if (auto st = botGET(ctx, token, guildPath(guild_id, "roles"), &j); !st) {
    return Fail(st.error());
  }
  auto list = objectsOf(j);
  if (!list) return Fail(list.error());
  std::vector<GuildRole> out;
  for (const auto& item : **list) {
    GuildRole r;
    bool managed = false;
    for (auto st : {readText(item, "id", r.id), readText(item, "name", r.name),
                    readInt(item, "color", r.color), readInt(item, "position", r.position),
                    readBool(item, "managed", managed)}) {
      if (!st) return Fail(st.error());
    }
    if (managed || r.id == guild_id) continue;
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const GuildRole& a, const GuildRole& b) { return a.position > b.position; });
  return out;
}

Result<std::vector<GuildEmoji>> DiscordClient::GetGuildEmojis(const Context& ctx,
                                                              std::string_view token,
                                                              std::string_view guild_id) const {
  base::Json j;
  if (auto st = botGET(ctx, token, guildPath(guild_id, "emojis"), &j); !st) {
    return Fail(st.error());
  }
  auto list = objectsOf(j);
  if (!list) return Fail(list.error());
  std::vector<GuildEmoji> out;
  for (const auto& item : **list) {
    GuildEmoji e;
    for (auto st : {readText(item, "id", e.id), readText(item, "name", e.name),
                    readBool(item, "animated", e.animated)}) {
      if (!st) return Fail(st.error());
    }
    if (!e.id.empty() && !e.name.empty()) out.push_back(std::move(e));
  }
  return out;
}

SendOutcome DiscordClient::SendChannelMessage(const Context& ctx, std::string_view token,
                                              std::string_view channel_id,
                                              const base::Json& payload) const {
  std::string body;
  try {
    body = payload.dump();
  } catch (const std::exception& e) {
    // Invalid UTF-8 in a text of the message.
    return {.error = e.what()};
  }
  auto reply = botDo(ctx, "POST", messagesPath(channel_id), token, body);
  if (!reply) return {.error = "Could not reach Discord: " + reply.error().What()};
  auto j = base::ParseJsonBounded(reply->body);
  const bool object = j && j->is_object();
  if (okStatus(reply->status)) {
    SendOutcome out{.ok = true};
    if (object) (void)readText(*j, "id", out.message_id);
    return out;
  }
  std::string message;
  if (object) (void)readText(*j, "message", message);
  if (base::TrimSpace(message).empty()) {
    return {.error = "Discord returned " + std::to_string(reply->status)};
  }
  return {.error = message};
}

bool DiscordClient::AddReaction(const Context& ctx, std::string_view token,
                                std::string_view channel_id, std::string_view message_id,
                                std::string_view emoji) const {
  auto reply = botDo(ctx, "PUT",
                     messagesPath(channel_id) + "/" + EscapePathSegment(message_id) +
                         "/reactions/" + EscapePathSegment(emoji) + "/@me",
                     token, std::nullopt);
  return reply && okStatus(reply->status);
}

bool DiscordClient::IsBotInGuild(const Context& ctx, std::string_view token,
                                 std::string_view guild_id) const {
  auto reply = botDo(ctx, "GET", guildPath(guild_id, ""), token, std::nullopt);
  return reply && okStatus(reply->status);
}

bool DiscordClient::DeleteChannelMessage(const Context& ctx, std::string_view token,
                                         std::string_view channel_id,
                                         std::string_view message_id) const {
  auto reply = botDo(ctx, "DELETE", messagesPath(channel_id) + "/" + EscapePathSegment(message_id),
                     token, std::nullopt);
  return reply && (okStatus(reply->status) || reply->status == 404);
}

}  // namespace kv::bot
