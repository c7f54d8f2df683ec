// The two files that connect the panel with a running bot: bot-config.json, which the panel
// writes and the bot's runtime reads (and reloads on every change), and bot-state.json, which
// only the runtime writes and the panel reads its running giveaways from. The panel never looks
// inside the configuration's branding and modules: it keeps each as received and replaces it
// whole. Also the message record both share and its Discord request body. Plain functions;
// nothing guards the files, so every call reads or writes them afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kv::bot {

inline constexpr std::string_view kConfigFileName = "bot-config.json";
inline constexpr std::string_view kStateFileName = "bot-state.json";

// bot-config.json.
struct BotConfig {
  std::int64_t version = 1;                   // "version"
  std::optional<base::OrderedJson> branding;  // "branding", as received; left out when absent
  std::optional<base::OrderedJson> modules;   // "modules", as received; left out when absent
};

// The configuration in the folder; a missing, unreadable or malformed file reads as version 1
// with no branding or modules. Never fails.
BotConfig LoadBotConfig(const std::string& folder);
// Writes the configuration, indented by two spaces, over bot-config.json (readable by all) through
// a temporary file, so that the runtime never reads half a file.
Status SaveBotConfig(const std::string& folder, const BotConfig& config);

// A colour text ("#5865F2", " 00ff00 ") as RGB: leading "#"s removed, hexadecimal digits only,
// at most 0xFFFFFF; anything else gives 0x5865F2.
std::int64_t ParseColor(std::string_view text);

struct BotEmbedField {
  std::string name;
  std::string value;
  bool inline_ = false;  // "inline"
};

struct BotEmbed {
  std::string title, description, color, author_name, author_icon_url, footer_text, footer_icon_url,
      thumbnail_url, image_url;
  bool timestamp = false;
  std::vector<BotEmbedField> fields;
};

// A message record: "type" ("embed", anything else is text), "content" and "embed".
struct BotMessage {
  std::string type;
  std::string content;
  std::optional<BotEmbed> embed;
};

// The record from JSON with the keys above (a missing key or null keeps the default); a value of
// another type is an error.
Result<BotMessage> DecodeBotMessage(const base::Json& j);

// The body of Discord's create-message request for a record: its content when not blank, and
// for type "embed" with an embed one embed of the parts that are not blank (its colour always).
// Nothing is cut: Discord refuses what is beyond its limits.
base::Json BuildRestPayload(
    std::string_view type, std::string_view content, const std::optional<BotEmbed>& embed,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One giveaway of bot-state.json.
struct StateGiveaway {
  std::string id;
  std::string message_id;
  std::string channel_id;
  std::string prize;
  std::int64_t winners = 0;
  std::int64_t end_at = 0;  // milliseconds since 1970-01-01 UTC
  std::int64_t entrants = 0;
  bool ended = false;
};

// The giveaways of bot-state.json in the file's order; what cannot be read is left out (a
// missing or malformed file gives none).
std::vector<StateGiveaway> ReadStateGiveaways(const std::string& folder);

}  // namespace kv::bot
