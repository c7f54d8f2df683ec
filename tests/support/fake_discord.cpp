#include "support/fake_discord.h"

#include <algorithm>

namespace kv::testing {

namespace {

using base::Json;

FakeResponse discordError(int status, const std::string& message, int code) {
  return FakeResponse::Json({{"message", message}, {"code", code}}, status);
}

Json guildChannels() {
  return Json::array({
      {{"id", FakeDiscord::kGeneral},
       {"type", 0},
       {"name", "general"},
       {"position", 0},
       {"parent_id", "cat-1"}},
      {{"id", "cat-1"}, {"type", 4}, {"name", "Info"}, {"position", 0}, {"parent_id", nullptr}},
      {{"id", "c-forum"}, {"type", 15}, {"name", "forum"}, {"position", 1}},
      {{"id", "c-thread"},
       {"type", 11},
       {"name", "thread"},
       {"position", 2},
       {"parent_id", FakeDiscord::kGeneral}},
      {{"id", "c-news"}, {"type", 5}, {"name", "news"}, {"position", 3}},
      {{"id", "c-voice"}, {"type", 2}, {"name", "Lounge"}, {"position", 1}},
      {{"id", "c-refuse"}, {"type", 0}, {"name", "refusing"}, {"position", 4}},
      {{"id", "c-silent"}, {"type", 0}, {"name", "silent"}, {"position", 5}},
  });
}

Json guildRoles() {
  return Json::array({
      {{"id", FakeDiscord::kGuild},
       {"name", "@everyone"},
       {"color", 0},
       {"position", 0},
       {"managed", false}},
      {{"id", "r-member"},
       {"name", "Member"},
       {"color", 0x2ecc71},
       {"position", 1},
       {"managed", false}},
      {{"id", "r-bot"}, {"name", "Helper"}, {"color", 0}, {"position", 4}, {"managed", true}},
      {{"id", "r-admin"},
       {"name", "Admin"},
       {"color", 0xe74c3c},
       {"position", 3},
       {"managed", false}},
      {{"id", "r-mod"}, {"name", "Mod"}, {"color", 0x3498db}, {"position", 3}, {"managed", false}},
  });
}

Json guildEmojis() {
  return Json::array({
      {{"id", "e1"}, {"name", "party"}, {"animated", true}},
      {{"id", "e2"}, {"name", nullptr}, {"animated", false}},
      {{"id", "e3"}, {"name", "wave"}, {"animated", false}},
  });
}

bool postable(const std::string& channel) {
  for (const auto& c : guildChannels()) {
    if (c["id"] == channel) return c["type"] == 0 || c["type"] == 5;
  }
  return false;
}

bool knownEmoji(const std::string& emoji) {
  auto colon = emoji.rfind(':');
  if (colon == std::string::npos) {
    // A Unicode emoji is never plain ASCII.
    return std::any_of(emoji.begin(), emoji.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  }
  for (const auto& e : guildEmojis()) {
    if (e["name"].is_string() &&
        emoji == e["name"].get<std::string>() + ":" + e["id"].get<std::string>()) {
      return true;
    }
  }
  return false;
}

}  // namespace

FakeDiscord::FakeDiscord() {
  auto bot = [](const net::Request& req) {
    return req.Header("Authorization") == std::string("Bot ") + kGoodToken;
  };
  http_.Route("GET /api/v10/users/@me", [this, bot](net::Request& req) {
    if (int s = authorise(req); s != 200) return discordError(s, "401: Unauthorized", 0);
    if (!bot(req)) {
      return FakeResponse::Json(
          {{"id", "5151"}, {"username", "Other"}, {"discriminator", "0007"}, {"avatar", nullptr}});
    }
    return FakeResponse::Json(
        {{"id", kBotID}, {"username", "Helper"}, {"discriminator", "0"}, {"avatar", "ab"}});
  });
  http_.Route("GET /api/v10/users/@me/guilds", [this, bot](net::Request& req) {
    if (int s = authorise(req); s != 200) return discordError(s, "401: Unauthorized", 0);
    if (!bot(req)) return FakeResponse::Json(Json::array());
    return FakeResponse::Json(Json::array({{{"id", kGuild}, {"name", "Fake Guild"}}}));
  });
  // The guild itself and its lists: the good bot's guild, a guild it is not in (403), and
  // guilds that do not exist (404).
  auto guild = [this, bot](net::Request& req, const Json& what) {
    if (int s = authorise(req); s != 200) return discordError(s, "Missing Access", 50001);
    std::string id = req.Param("guild");
    if (id != kGuild && id != kForeignGuild) return discordError(404, "Unknown Guild", 10004);
    if (id == kForeignGuild || !bot(req)) return discordError(403, "Missing Access", 50001);
    return FakeResponse::Json(what);
  };
  http_.Route("GET /api/v10/guilds/{guild}", [guild](net::Request& req) {
    return guild(req, {{"id", kGuild}, {"name", "Fake Guild"}});
  });
  http_.Route("GET /api/v10/guilds/{guild}/channels",
              [guild](net::Request& req) { return guild(req, guildChannels()); });
  http_.Route("GET /api/v10/guilds/{guild}/roles",
              [guild](net::Request& req) { return guild(req, guildRoles()); });
  http_.Route("GET /api/v10/guilds/{guild}/emojis",
              [guild](net::Request& req) { return guild(req, guildEmojis()); });

  http_.Route("POST /api/v10/channels/{channel}/messages", [this](net::Request& req) {
    if (int s = authorise(req); s != 200) return discordError(s, "Missing Access", 50001);
    std::string channel = req.Param("channel");
    if (channel == "c-silent") return FakeResponse{.status = 403};
    if (!postable(channel)) return discordError(404, "Unknown Channel", 10003);
    auto body = base::ParseJson(req.body);
    if (!body || !body->is_object()) return discordError(400, "400: Bad Request", 0);
    const bool empty =
        !body->contains("content") && !body->contains("embeds") && !body->contains("components");
    if (channel == "c-refuse" || empty) {
      return discordError(400, "Cannot send an empty message", 50006);
    }
    std::lock_guard lock(mu_);
    Json message = *body;
    message["id"] = std::to_string(next_id_++);
    message["channel_id"] = channel;
    messages_[channel].push_back(message);
    return FakeResponse::Json(message);
  });
  http_.Route("GET /api/v10/channels/{channel}/messages", [this](net::Request& req) {
    if (int s = authorise(req); s != 200) return discordError(s, "Missing Access", 50001);
    std::lock_guard lock(mu_);
    Json out = Json::array();
    if (auto it = messages_.find(req.Param("channel")); it != messages_.end()) {
      for (Json m : it->second) {
        // The bot's reactions as Discord lists them on a message: a guild emoji by id and name,
        // a Unicode one by its characters.
        if (auto r = reactions_.find(m["id"].get<std::string>()); r != reactions_.end()) {
          Json list = Json::array();
          for (const auto& emoji : r->second) {
            auto colon = emoji.rfind(':');
            Json e = colon == std::string::npos
                         ? Json{{"id", nullptr}, {"name", emoji}}
                         : Json{{"id", emoji.substr(colon + 1)}, {"name", emoji.substr(0, colon)}};
            list.push_back({{"count", 1}, {"me", true}, {"emoji", std::move(e)}});
          }
          m["reactions"] = std::move(list);
        }
        out.push_back(std::move(m));
      }
    }
    return FakeResponse::Json(out);
  });
  http_.Route(
      "PUT /api/v10/channels/{channel}/messages/{message}/reactions/{emoji}/@me",
      [this](net::Request& req) {
        if (int s = authorise(req); s != 200) {
          return discordError(s, "Missing Access", 50001);
        }
        std::lock_guard lock(mu_);
        const auto& list = messages_[req.Param("channel")];
        const std::string id = req.Param("message");
        if (std::none_of(list.begin(), list.end(), [&](const Json& m) { return m["id"] == id; })) {
          return discordError(404, "Unknown Message", 10008);
        }
        if (!knownEmoji(req.Param("emoji"))) {
          return discordError(400, "Unknown Emoji", 10014);
        }
        reactions_[id].push_back(req.Param("emoji"));
        return FakeResponse{.status = 204};
      });
  http_.Route("DELETE /api/v10/channels/{channel}/messages/{message}", [this](net::Request& req) {
    if (int s = authorise(req); s != 200) return discordError(s, "Missing Access", 50001);
    std::lock_guard lock(mu_);
    auto& list = messages_[req.Param("channel")];
    const std::string id = req.Param("message");
    auto gone = std::erase_if(list, [&](const Json& m) { return m["id"] == id; });
    if (gone == 0) return discordError(404, "Unknown Message", 10008);
    return FakeResponse{.status = 204};
  });
}

int FakeDiscord::authorise(const net::Request& req) const {
  const std::string auth = req.Header("Authorization");
  if (auth == std::string("Bot ") + kGoodToken || auth == std::string("Bot ") + kOtherToken) {
    return 200;
  }
  if (auth == std::string("Bot ") + kForbiddenToken) return 403;
  return 401;
}

std::vector<base::Json> FakeDiscord::Messages(const std::string& channel) const {
  std::lock_guard lock(mu_);
  auto it = messages_.find(channel);
  return it == messages_.end() ? std::vector<base::Json>{} : it->second;
}

std::vector<std::string> FakeDiscord::Reactions(const std::string& message) const {
  std::lock_guard lock(mu_);
  auto it = reactions_.find(message);
  return it == reactions_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace kv::testing
