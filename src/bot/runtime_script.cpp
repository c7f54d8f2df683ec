#include "bot/runtime_script.h"

#include "base/embed.h"

namespace kv::base {
const EmbeddedFS& Embedded_botruntime();
}

namespace kv::bot {

std::string_view BotRuntimeScript() {
  auto bytes = base::Embedded_botruntime().Read("bot.js");
  return bytes ? *bytes : std::string_view();
}

}  // namespace kv::bot
