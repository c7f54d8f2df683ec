// The program's own calls to Discord's REST API (version 10) with a bot's token: who the token
// belongs to and where the bot is (installation, create screens), a guild's channels, roles and
// emojis (the panel's editors), and posting, reacting to and deleting messages (the panel's send
// routes). The bot's runtime talks to Discord through its own library, not through this.
//
// Every exchange has a limit on its whole duration, follows no redirect and reads at most a
// capped reply, whatever the caller's context allows. Thread-safe: one client serves any number
// of tasks at once and keeps no state of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace kv::bot {

// "https://discord.com/developers": where a bot's token and intents are managed.
inline constexpr std::string_view kDeveloperPortal = "https://discord.com/developers";

struct DiscordOptions {
  // The REST base with its version and no trailing slash; KESTROVA_DISCORD_API_URL moves it to
  // a stand-in.
  std::string api_url = "https://discord.com/api/v10";
  // Longest one exchange may take, reply included.
  std::chrono::milliseconds exchange_limit{15'000};
  // Largest reply read; a bigger one fails the call.
  std::size_t max_reply_bytes = 4u << 20;
};

// The user behind a bot token.
struct BotIdentity {
  std::string id;
  std::string name;    // "bot" when Discord gives none
  std::string tag;     // the name, with "#" and the discriminator unless that is "" or "0"
  std::string avatar;  // the CDN image at size 128; "" without an id or an avatar
};

// The bot's user id and the guilds it is in (the first page Discord gives).
struct BotPresenceInfo {
  std::string id;
  std::set<std::string> guilds;
};

// A guild channel of a kind the editors offer: 0 text, 2 voice, 4 category, 5 announcement.
struct GuildChannel {
  std::string id;
  std::string name;
  int type = 0;
  std::string parent_id;  // the category; "" when none
  int position = 0;
};

struct GuildRole {
  std::string id;
  std::string name;
  std::int64_t color = 0;  // RGB
  int position = 0;
};

struct GuildEmoji {
  std::string id;
  std::string name;
  bool animated = false;

  // "name:id", the form a reaction and the bot's configuration name it by.
  std::string Token() const { return name + ":" + id; }
  // Its image on Discord's CDN at 48 pixels.
  std::string URL() const;
};

// What SendChannelMessage did: the new message's id, or a sentence for the user.
struct SendOutcome {
  bool ok = false;
  std::string message_id;  // may be "" when Discord's reply had none
  std::string error;
};

class DiscordClient {
 public:
  explicit DiscordClient(DiscordOptions opts = {});

  const DiscordOptions& Options() const { return opts_; }

  // GET users/@me. Errors: "bot token is required", "could not reach Discord: <cause>", the
  // invalid-token sentence for 401, "Discord returned <status line> while validating the
  // token", or the reply's decoding error.
  Result<BotIdentity> ResolveBotIdentity(const Context& ctx, std::string_view token) const;
  // users/@me, then users/@me/guilds. On a failure of the second the bot's id still comes back
  // with the error. Errors: "bot token is empty", a transport error unchanged, "discord
  // returned <status line>", a decoding error.
  std::pair<BotPresenceInfo, Status> BotPresence(const Context& ctx, std::string_view token) const;

  // Text, voice, category and announcement channels (no forums, no threads), ordered by
  // position with Discord's order kept among equal positions.
  Result<std::vector<GuildChannel>> GetGuildChannels(const Context& ctx, std::string_view token,
                                                     std::string_view guild_id) const;
  // Roles without the everyone role and without managed (bot and integration) roles, highest
  // first.
  Result<std::vector<GuildRole>> GetGuildRoles(const Context& ctx, std::string_view token,
                                               std::string_view guild_id) const;
  // Emojis with both an id and a name, in Discord's order.
  Result<std::vector<GuildEmoji>> GetGuildEmojis(const Context& ctx, std::string_view token,
                                                 std::string_view guild_id) const;
  // Posts `payload` (a message body, see BuildRestPayload) to the channel. A refusal gives
  // Discord's own message, or "Discord returned <code>" when it has none.
  SendOutcome SendChannelMessage(const Context& ctx, std::string_view token,
                                 std::string_view channel_id, const base::Json& payload) const;
  // Reacts as the bot with a Unicode emoji or a guild emoji as "name:id".
  bool AddReaction(const Context& ctx, std::string_view token, std::string_view channel_id,
                   std::string_view message_id, std::string_view emoji) const;
  bool IsBotInGuild(const Context& ctx, std::string_view token, std::string_view guild_id) const;
  // True also when the message is already gone (404).
  bool DeleteChannelMessage(const Context& ctx, std::string_view token, std::string_view channel_id,
                            std::string_view message_id) const;

  // The two request primitives, for paths below the API base ("users/@me").
  // botGET: a 2xx reply decoded into `into` (when given); any other status is "discord
  // returned <status line>".
  Status botGET(const Context& ctx, std::string_view token, const std::string& path,
                base::Json* into) const;
  struct Reply {
    int status = 0;
    std::string body;
  };
  // botDo: any status is a reply; only a failed exchange is an error.
  Result<Reply> botDo(const Context& ctx, std::string_view method, const std::string& path,
                      std::string_view token, const std::optional<std::string>& body) const;

 private:
  Result<net::HttpClient::Response> exchange(const Context& ctx, std::string_view method,
                                             const std::string& path, std::string_view token,
                                             const std::optional<std::string>& body) const;

  const DiscordOptions opts_;
  const net::HttpClient http_;
};

// One path segment percent-encoded (":" and "@" stay; "/", ";", "," and "?" do not).
std::string EscapePathSegment(std::string_view segment);

}  // namespace kv::bot
