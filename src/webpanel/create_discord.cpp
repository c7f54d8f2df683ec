// The Discord-bot look-ups of the create flow, through the bot component's Discord client.
#include "webpanel/detail/create.h"

namespace kv::webpanel::detail {

Result<BotIdentity> ResolveBotIdentity(const Context& ctx, const std::string& api_url,
                                       std::string_view token) {
  return bot::DiscordClient(bot::DiscordOptions{.api_url = api_url}).ResolveBotIdentity(ctx, token);
}

std::pair<BotPresenceInfo, Status> BotPresence(const Context& ctx, const std::string& api_url,
                                               std::string_view token) {
  return bot::DiscordClient(bot::DiscordOptions{.api_url = api_url}).BotPresence(ctx, token);
}

}  // namespace kv::webpanel::detail
