// The Discord bot's JavaScript runtime as the program carries it.
#pragma once

#include <string_view>

namespace kv::bot {

// The bytes of bot.js, compiled into the program; written unchanged into a bot folder.
std::string_view BotRuntimeScript();

}  // namespace kv::bot
