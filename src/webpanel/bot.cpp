// A Discord bot server's routes. The browser's bot editors read the guild through them and save
// bot-config.json, which the running bot picks up by itself; panels, giveaways' cancellation and
// the message composer post through Discord with the bot's own token from the folder's .env.
#include "webpanel/detail/bot.h"

#include <algorithm>
#include <thread>

#include "base/crypto.h"
#include "base/strings.h"
#include "bot/config.h"
#include "games/catalogue.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

using base::OrderedJson;

constexpr std::chrono::seconds kGuildDataFresh{60};
constexpr std::chrono::seconds kInGuildLimit{8};

// The cache never tells one bot another's guild.
std::string guildCacheKey(const std::string& token, const std::string& guild) {
  return base::HexLower(base::Sha256(token)) + "/" + guild;
}

std::string guildQuery(const net::Request& req) {
  return std::string(base::TrimSpace(req.Query("guildId")));
}

// The object's value under `key` (letter case ignored, the last one wins); nullptr when absent.
const base::Json* botBodyValue(const base::Json& body, std::string_view key) {
  const base::Json* found = nullptr;
  for (const auto& [k, v] : body.items()) {
    if (base::EqualFold(k, key)) found = &v;
  }
  return found;
}

// A text under `key`: "" when absent or null; nothing when of another type.
std::optional<std::string> botBodyText(const base::Json& body, std::string_view key) {
  const base::Json* v = botBodyValue(body, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The request body as an object (null reads as an empty one); nothing when it is not one.
std::optional<base::Json> botBody(const net::Request& req) {
  auto j = base::ParseJsonBounded(req.body);
  if (!j) return std::nullopt;
  if (j->is_null()) return base::Json::object();
  if (!j->is_object()) return std::nullopt;
  return std::move(*j);
}

struct SendRequest {
  std::string channel_id;
  bot::BotMessage message;
  const base::Json* components = nullptr;
  std::vector<std::string> reactions;
};

std::optional<SendRequest> decodeSend(const base::Json& body) {
  SendRequest r;
  auto channel = botBodyText(body, "channelId");
  if (!channel) return std::nullopt;
  r.channel_id = *channel;
  if (const base::Json* m = botBodyValue(body, "message")) {
    auto message = bot::DecodeBotMessage(*m);
    if (!message) return std::nullopt;
    r.message = std::move(*message);
  }
  r.components = botBodyValue(body, "components");
  if (const base::Json* list = botBodyValue(body, "reactions"); list && !list->is_null()) {
    if (!list->is_array()) return std::nullopt;
    for (const auto& e : *list) {
      if (!e.is_string()) return std::nullopt;
      r.reactions.push_back(e.get<std::string>());
    }
  }
  return r;
}

OrderedJson orEmptyObject(const std::optional<base::OrderedJson>& raw) {
  return raw ? *raw : OrderedJson::object();
}

}  // namespace

BotRoutes::BotRoutes(host::Host& host, const CreateSettings& settings)
    : host_(host), discord_(bot::DiscordOptions{.api_url = settings.discord_api_url}) {}

void BotRoutes::Register(RouteTable& t) {
  auto bind = [this](void (BotRoutes::*h)(net::Request&, net::ResponseWriter&, const Caller&)) {
    return [this, h](net::Request& req, net::ResponseWriter& w, const Caller& caller) {
      (this->*h)(req, w, caller);
    };
  };
  const RouteGate owner = RouteGate::ServerOwner();
  t.Add("GET /api/server/{id}/bot/data", owner, bind(&BotRoutes::handleBotData));
  t.Add("GET /api/server/{id}/bot/in-guild", owner, bind(&BotRoutes::handleBotInGuild));
  t.Add("GET /api/server/{id}/bot/config", owner, bind(&BotRoutes::handleBotConfigGet));
  t.Add("POST /api/server/{id}/bot/config", owner, bind(&BotRoutes::handleBotConfigSave));
  t.Add("GET /api/server/{id}/bot/state", owner, bind(&BotRoutes::handleBotState));
  t.Add("POST /api/server/{id}/bot/send", owner, bind(&BotRoutes::handleBotSend));
  t.Add("POST /api/server/{id}/bot/react", owner, bind(&BotRoutes::handleBotReact));
  t.Add("POST /api/server/{id}/bot/delete-message", owner,
        bind(&BotRoutes::handleBotDeleteMessage));
}

std::optional<BotRoutes::Bot> BotRoutes::botOf(const Caller& caller, net::ResponseWriter& w) {
  auto server = host_.ServerByID(caller.id);
  if (!server || !games::IsDiscordBot(server->game_slug)) {
    writeError(w, 400, "Not a Discord bot server.");
    return std::nullopt;
  }
  upgrades_.EnsureOnce(server->path);
  return Bot{.token = bot::ReadBotToken(server->path), .server = std::move(*server)};
}

BotRoutes::GuildData BotRoutes::guildData(const Context& ctx, const std::string& token,
                                          const std::string& guild) {
  const std::string key = guildCacheKey(token, guild);
  {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && host_.Clock()->Now() - it->second.at < kGuildDataFresh) {
      return it->second;
    }
  }
  GuildData d;
  {
    std::jthread roles([&] {
      if (auto r = discord_.GetGuildRoles(ctx, token, guild)) d.roles = std::move(*r);
    });
    std::jthread emojis([&] {
      if (auto e = discord_.GetGuildEmojis(ctx, token, guild)) d.emojis = std::move(*e);
    });
    if (auto c = discord_.GetGuildChannels(ctx, token, guild)) d.channels = std::move(*c);
  }
  d.at = host_.Clock()->Now();
  std::lock_guard lock(cache_mu_);
  // Stale entries go, so that the cache holds only the last minute's guilds.
  std::erase_if(cache_, [&](const auto& e) { return d.at - e.second.at >= kGuildDataFresh; });
  cache_[key] = d;
  return d;
}

void BotRoutes::handleBotData(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  auto b = botOf(caller, w);
  if (!b) return;
  const std::string guild = guildQuery(req);
  OrderedJson channels = OrderedJson::array(), roles = OrderedJson::array(),
              emojis = OrderedJson::array();
  if (!b->token.empty() && !guild.empty()) {
    GuildData d = guildData(w.Ctx(), b->token, guild);
    for (const auto& c : d.channels) {
      channels.push_back({{"id", c.id}, {"name", c.name}, {"type", c.type}});
    }
    for (const auto& r : d.roles) {
      roles.push_back({{"id", r.id}, {"name", r.name}, {"color", r.color}});
    }
    for (const auto& e : d.emojis) {
      emojis.push_back({{"id", e.id},
                        {"name", e.name},
                        {"animated", e.animated},
                        {"token", e.Token()},
                        {"url", e.URL()}});
    }
  }
  writeJSON(w, 200,
            {{"channels", std::move(channels)},
             {"roles", std::move(roles)},
             {"emojis", std::move(emojis)}});
}

void BotRoutes::handleBotInGuild(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  auto b = botOf(caller, w);
  if (!b) return;
  const std::string guild = guildQuery(req);
  bool in = false;
  if (!b->token.empty() && !guild.empty()) {
    auto limited = WithTimeout(w.Ctx(), kInGuildLimit);
    in = discord_.IsBotInGuild(limited.first, b->token, guild);
  }
  writeJSON(w, 200, {{"inGuild", in}});
}

void BotRoutes::handleBotConfigGet(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  auto b = botOf(caller, w);
  if (!b) return;
  bot::BotConfig c = bot::LoadBotConfig(b->server.path);
  writeJSON(w, 200,
            {{"branding", orEmptyObject(c.branding)}, {"modules", orEmptyObject(c.modules)}});
}

void BotRoutes::handleBotConfigSave(net::Request& req, net::ResponseWriter& w,
                                    const Caller& caller) {
  auto b = botOf(caller, w);
  if (!b) return;
  auto body = base::ParseOrderedJsonBounded(req.body);
  if (!body || !(body->is_object() || body->is_null()))
    return writeError(w, 400, "Invalid config.");
  bot::BotConfig c = bot::LoadBotConfig(b->server.path);
  if (body->is_object()) {
    // Each part the request carries replaces the stored one whole; the rest stays.
    for (const auto& [k, v] : body->items()) {
      if (v.is_null()) continue;
      if (base::EqualFold(k, "branding")) c.branding = v;
      if (base::EqualFold(k, "modules")) c.modules = v;
    }
  }
  if (c.version == 0) c.version = 1;
  if (auto st = bot::SaveBotConfig(b->server.path, c); !st) {
    return writeError(w, 500, st.error().What());
  }
  writeJSON(w, 200, {{"ok", true}});
}

void BotRoutes::handleBotState(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  auto b = botOf(caller, w);
  if (!b) return;
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(host_.Now().time_since_epoch())
          .count();
  std::vector<bot::StateGiveaway> open;
  for (auto& g : bot::ReadStateGiveaways(b->server.path)) {
    if (!g.ended && g.end_at > now_ms) open.push_back(std::move(g));
  }
  std::stable_sort(open.begin(), open.end(),
                   [](const auto& a, const auto& b) { return a.end_at < b.end_at; });
  OrderedJson list = OrderedJson::array();
  for (const auto& g : open) {
    list.push_back({{"id", g.id},
                    {"prize", g.prize},
                    {"winners", g.winners},
                    {"endAt", g.end_at},
                    {"entrants", g.entrants},
                    {"channelId", g.channel_id},
                    {"messageId", g.message_id}});
  }
  writeJSON(w, 200, {{"giveaways", std::move(list)}});
}

void BotRoutes::handleBotSend(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  auto b = botOf(caller, w);
  if (!b) return;
  if (b->token.empty()) return writeError(w, 400, "Bot token not found.");
  auto body = botBody(req);
  std::optional<SendRequest> r;
  if (body) r = decodeSend(*body);
  if (!r) return writeError(w, 400, "Invalid request body.");
  if (base::TrimSpace(r->channel_id).empty()) return writeError(w, 400, "channelId required.");
  base::Json payload = bot::BuildRestPayload(r->message.type, r->message.content, r->message.embed);
  // Discord's own component objects, passed on as the browser built them.
  if (r->components && r->components->is_array() && !r->components->empty()) {
    payload["components"] = *r->components;
  }
  auto sent = discord_.SendChannelMessage(w.Ctx(), b->token, r->channel_id, payload);
  if (!sent.ok) return writeError(w, 502, sent.error);
  for (const auto& emoji : r->reactions) {
    std::string_view e = base::TrimSpace(emoji);
    if (e.empty()) continue;
    (void)discord_.AddReaction(w.Ctx(), b->token, r->channel_id, sent.message_id, e);
  }
  writeJSON(w, 200, {{"ok", true}, {"messageId", sent.message_id}});
}

void BotRoutes::handleBotReact(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  auto b = botOf(caller, w);
  if (!b) return;
  if (b->token.empty()) return writeError(w, 400, "Bot token not found.");
  auto body = botBody(req);
  std::optional<std::string> channel, message, emoji;
  if (body) {
    channel = botBodyText(*body, "channelId");
    message = botBodyText(*body, "messageId");
    emoji = botBodyText(*body, "emoji");
  }
  if (!channel || !message || !emoji) return writeError(w, 400, "Invalid request body.");
  (void)discord_.AddReaction(w.Ctx(), b->token, *channel, *message, base::TrimSpace(*emoji));
  writeJSON(w, 200, {{"ok", true}});
}

void BotRoutes::handleBotDeleteMessage(net::Request& req, net::ResponseWriter& w,
                                       const Caller& caller) {
  auto b = botOf(caller, w);
  if (!b) return;
  if (b->token.empty()) return writeError(w, 400, "Bot token not found.");
  auto body = botBody(req);
  std::optional<std::string> channel, message;
  if (body) {
    channel = botBodyText(*body, "channelId");
    message = botBodyText(*body, "messageId");
  }
  if (!channel || !message) return writeError(w, 400, "Invalid request body.");
  (void)discord_.DeleteChannelMessage(w.Ctx(), b->token, *channel, *message);
  writeJSON(w, 200, {{"ok", true}});
}

}  // namespace kv::webpanel::detail
