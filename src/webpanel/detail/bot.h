// A Discord bot server's routes (bot.cpp): the guild's channels, roles and emojis for the
// editors, whether the bot is in the guild, the bot's configuration and running giveaways, and
// posting, reacting to and deleting messages as the bot. Owner only, bot servers only.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "bot/discord.h"
#include "bot/installer.h"
#include "host/host.h"
#include "net/http_server.h"
#include "webpanel/detail/gate.h"
#include "webpanel/detail/sessions.h"
#include "webpanel/service.h"

namespace kv::webpanel::detail {

class RouteTable;

class BotRoutes {
 public:
  BotRoutes(host::Host& host, const CreateSettings& settings);
  void Register(RouteTable& t);

 private:
  struct Bot {
    std::string token;  // may be ""
    api::Server server;
  };
  // A guild's look-ups as the editors get them, kept for a minute.
  struct GuildData {
    std::vector<bot::GuildChannel> channels;
    std::vector<bot::GuildRole> roles;
    std::vector<bot::GuildEmoji> emojis;
    std::chrono::steady_clock::time_point at;
  };

  // The caller's server as a bot: starts the folder's runtime upgrade (once per process) and
  // reads the token. Not a bot server: the reply is written.
  std::optional<Bot> botOf(const Caller& caller, net::ResponseWriter& w);
  // The guild's lists, from the cache (per token and guild) when younger than 60 s, else
  // fetched at once; a failed look-up gives an empty list, kept like the others.
  GuildData guildData(const Context& ctx, const std::string& token, const std::string& guild);

  void handleBotData(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleBotInGuild(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleBotConfigGet(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleBotConfigSave(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleBotState(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleBotSend(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleBotReact(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleBotDeleteMessage(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  host::Host& host_;
  const bot::DiscordClient discord_;
  std::mutex cache_mu_;  // guards cache_; never held during a look-up
  std::map<std::string, GuildData> cache_;
  bot::RuntimeUpgrades upgrades_;  // last: its upgrades are joined before the rest goes
};

}  // namespace kv::webpanel::detail
