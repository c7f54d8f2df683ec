// A Discord bot server opens on the Discord servers (guilds) its owner may manage, each marked
// with whether the bot is in it: Enter goes on to the bot's sections where it is, and opens the
// bot's invite for that guild where it is not. Also the card that sends bot owners to the web
// panel. The texts here are pure; the reads run in the background.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tui/services.h"
#include "tui/styles.h"

namespace kv::tui {

// The preference holding the permission value the bot's invite asks for; "8" (administrator)
// when not set or not a number.
inline constexpr const char* kBotInvitePermissionsPref = "discord_bot_invite_permissions";
inline constexpr const char* kBotInvitePermissionsDefault = "8";

// Discord's authorize link that adds the bot (`app_id`) to `guild_id` only, with the scopes bot
// and applications.commands and the permission value `permissions`.
std::string buildBotInviteURL(std::string_view app_id, std::string_view guild_id,
                              std::string_view permissions = kBotInvitePermissionsDefault);
// The stored permission value when it is a number, else the default.
std::string botInvitePermissions(const Prefs& prefs);

// A guild's name as its row shows it: plain, and cut to 29 bytes and "…" (whole characters
// only) when longer than 30 bytes.
std::string guildRowName(std::string_view name);

// Where the bot's page of the web panel is: the panel's address (its remote one when it has
// one) and, when different, its local one.
struct BotPanelAddrs {
  std::string main;
  std::string second;
};
// Reads the panel's state and this PC's address: run it off the UI loop.
BotPanelAddrs botPanelAddrs(const Services& svc, std::int64_t server_id);

// The red-bordered card above a bot's console that points to the web panel, `width` wide.
std::string discordManageCard(const Styles& styles, const Locale& loc, int width,
                              const BotPanelAddrs& addrs);

// The bot's web panel addresses, read.
struct ServerBotPanelMsg {
  std::int64_t server_id = 0;
  BotPanelAddrs addrs;
};

}  // namespace kv::tui
