// Discord's REST replies served by a local stand-in and read by the bot's client: the bot's
// identity and guilds, channels, roles, emojis, a sent message's reply. The first byte picks the
// call and the status; the rest is the reply's body.
#include <string>

#include "bot/discord.h"
#include "fuzz.h"
#include "reply_host.h"

KV_FUZZ_TOKENS("{", "}", "[", "]", "null", "true", "\"\"", ":", ",", "\"id\":", "\"name\":",
               "\"username\":", "\"discriminator\":", "\"avatar\":", "\"type\":", "\"parent_id\":",
               "\"position\":", "\"color\":", "\"managed\":", "\"animated\":", "\"message\":",
               "\"code\":", "\"retry_after\":", "\"123456789012345678\"", "\"0\"", "\"#1234\"",
               "-1", "2147483648", "1e999", "1.5", "\\u0000", "\\ud800")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kv::fuzz::ReplyHost host;
  static const int kStatuses[] = {200, 200, 200, 200, 201, 204, 400, 401, 403, 404, 429, 500};
  kv::fuzz::Input in(data, size);
  std::uint8_t pick = in.Byte();
  host.Set(kStatuses[(pick >> 3) % std::size(kStatuses)], std::string(in.Rest()));
  kv::bot::DiscordClient client(
      {.api_url = host.URL() + "/api/v10", .exchange_limit = std::chrono::seconds(5)});
  auto ctx = kv::Context::Background();
  switch (pick % 8) {
    case 0:
      (void)client.ResolveBotIdentity(ctx, "token");
      break;
    case 1:
      (void)client.BotPresence(ctx, "token");
      break;
    case 2:
      (void)client.GetGuildChannels(ctx, "token", "1");
      break;
    case 3:
      (void)client.GetGuildRoles(ctx, "token", "1");
      break;
    case 4:
      if (auto e = client.GetGuildEmojis(ctx, "token", "1")) {
        for (const auto& emoji : *e) (void)emoji.URL();
      }
      break;
    case 5:
      (void)client.SendChannelMessage(ctx, "token", "2", {{"content", "hi"}});
      break;
    case 6:
      (void)client.IsBotInGuild(ctx, "token", "1");
      break;
    default:
      (void)client.AddReaction(ctx, "token", "2", "3", "name:4");
      break;
  }
  return 0;
}
