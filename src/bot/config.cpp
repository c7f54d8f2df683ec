#include "bot/config.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/strings.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folder_file.h"

namespace kv::bot {

namespace {

constexpr std::int64_t kDefaultColor = 0x5865F2;

// The panel saves the configuration from bodies of 64 KiB at most, one part at a time; the
// runtime's state grows with the entrants of its giveaways (a few dozen bytes each).
constexpr std::size_t kMaxConfigBytes = 1 << 20;
constexpr std::size_t kMaxStateBytes = 16 << 20;
// Parsed within the bounds of a request body: anyone with file access can write these files.
const base::JsonLimits kConfigLimits{};
const base::JsonLimits kStateLimits{.max_values = 2'000'000};

// A file of the bot folder, read beneath it: a link or a pipe in its place reads as missing
// instead of showing another file or holding the request.
Result<std::string> readBotFile(const std::string& folder, std::string_view name,
                                std::size_t max) {
  return platform::ReadInFolder(folder, std::string(name), max);
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

Error configTypeError(std::string_view key, std::string_view want) {
  return Error("\"" + std::string(key) + "\" must be " + std::string(want));
}

// A present, non-null value of the key must be of the type; a missing one keeps the default.
Status takeText(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(configTypeError(key, "text"));
  out = it->get<std::string>();
  return Ok();
}

Status takeBool(const base::Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Fail(configTypeError(key, "true or false"));
  out = it->get<bool>();
  return Ok();
}

Result<BotEmbed> decodeEmbed(const base::Json& j) {
  if (!j.is_object()) return Fail(configTypeError("embed", "an object"));
  BotEmbed e;
  const std::pair<const char*, std::string*> texts[] = {
      {"title", &e.title},
      {"description", &e.description},
      {"color", &e.color},
      {"authorName", &e.author_name},
      {"authorIconUrl", &e.author_icon_url},
      {"footerText", &e.footer_text},
      {"footerIconUrl", &e.footer_icon_url},
      {"thumbnailUrl", &e.thumbnail_url},
      {"imageUrl", &e.image_url},
  };
  for (auto [key, out] : texts) {
    if (auto st = takeText(j, key, *out); !st) return Fail(st.error());
  }
  if (auto st = takeBool(j, "timestamp", e.timestamp); !st) return Fail(st.error());
  auto fields = j.find("fields");
  if (fields != j.end() && !fields->is_null()) {
    if (!fields->is_array()) return Fail(configTypeError("fields", "a list"));
    for (const auto& f : *fields) {
      if (!f.is_object()) return Fail(configTypeError("fields", "a list of objects"));
      BotEmbedField field;
      for (auto st : {takeText(f, "name", field.name), takeText(f, "value", field.value),
                      takeBool(f, "inline", field.inline_)}) {
        if (!st) return Fail(st.error());
      }
      e.fields.push_back(std::move(field));
    }
  }
  return e;
}

template <class J>
std::int64_t intOr(const J& j, const char* key, std::int64_t fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->template get<std::int64_t>() : fallback;
}

std::string textOr(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

BotConfig LoadBotConfig(const std::string& folder) {
  auto text = readBotFile(folder, kConfigFileName, kMaxConfigBytes);
  if (!text) return {};
  auto j = base::ParseOrderedJsonBounded(*text, kConfigLimits);
  if (!j || !j->is_object()) return {};
  BotConfig c{.version = 0};
  if (auto it = j->find("version"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return {};
    c.version = it->get<std::int64_t>();
  }
  if (auto it = j->find("branding"); it != j->end() && !it->is_null()) c.branding = *it;
  if (auto it = j->find("modules"); it != j->end() && !it->is_null()) c.modules = *it;
  return c;
}

Status SaveBotConfig(const std::string& folder, const BotConfig& config) {
  base::OrderedJson j = base::OrderedJson::object();
  j["version"] = config.version;
  if (config.branding) j["branding"] = *config.branding;
  if (config.modules) j["modules"] = *config.modules;
  return platform::ReplaceInFolder(folder, std::string(kConfigFileName), base::DumpJson(j, 2),
                                  platform::kSharedFileMode, platform::ModeRule::kExactly);
}

std::int64_t ParseColor(std::string_view text) {
  text = base::TrimSpace(text);
  while (text.starts_with('#')) text.remove_prefix(1);
  if (text.empty()) return kDefaultColor;
  std::int64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return kDefaultColor;
    }
    value = value * 16 + digit;
    if (value > 0xFFFFFF) return kDefaultColor;
  }
  return value;
}

Result<BotMessage> DecodeBotMessage(const base::Json& j) {
  if (j.is_null()) return BotMessage{};
  if (!j.is_object()) return Fail(configTypeError("message", "an object"));
  BotMessage m;
  for (auto st : {takeText(j, "type", m.type), takeText(j, "content", m.content)}) {
    if (!st) return Fail(st.error());
  }
  if (auto it = j.find("embed"); it != j.end() && !it->is_null()) {
    auto e = decodeEmbed(*it);
    if (!e) return Fail(e.error());
    m.embed = std::move(*e);
  }
  return m;
}

base::Json BuildRestPayload(std::string_view type, std::string_view content,
                            const std::optional<BotEmbed>& embed,
                            std::chrono::system_clock::time_point now) {
  base::Json out = base::Json::object();
  if (!blank(content)) out["content"] = std::string(content);
  if (type != "embed" || !embed) return out;
  const BotEmbed& e = *embed;
  base::Json em = base::Json::object();
  if (!blank(e.title)) em["title"] = e.title;
  if (!blank(e.description)) em["description"] = e.description;
  em["color"] = ParseColor(e.color);
  if (!blank(e.author_name)) {
    base::Json author = {{"name", e.author_name}};
    if (!blank(e.author_icon_url)) author["icon_url"] = e.author_icon_url;
    em["author"] = std::move(author);
  }
  if (!blank(e.footer_text)) {
    base::Json footer = {{"text", e.footer_text}};
    if (!blank(e.footer_icon_url)) footer["icon_url"] = e.footer_icon_url;
    em["footer"] = std::move(footer);
  }
  if (!blank(e.thumbnail_url)) em["thumbnail"] = {{"url", e.thumbnail_url}};
  if (!blank(e.image_url)) em["image"] = {{"url", e.image_url}};
  base::Json fields = base::Json::array();
  for (const auto& f : e.fields) {
    if (blank(f.name) || blank(f.value)) continue;
    fields.push_back({{"name", f.name}, {"value", f.value}, {"inline", f.inline_}});
  }
  if (!fields.empty()) em["fields"] = std::move(fields);
  if (e.timestamp) {
    auto secs = std::chrono::floor<std::chrono::seconds>(now);
    em["timestamp"] = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", secs);
  }
  out["embeds"] = base::Json::array({std::move(em)});
  return out;
}

std::vector<StateGiveaway> ReadStateGiveaways(const std::string& folder) {
  std::vector<StateGiveaway> out;
  auto text = readBotFile(folder, kStateFileName, kMaxStateBytes);
  if (!text) return out;
  auto j = base::ParseJsonBounded(*text, kStateLimits);
  if (!j || !j->is_object()) return out;
  auto list = j->find("giveaways");
  if (list == j->end() || !list->is_array()) return out;
  for (const auto& g : *list) {
    if (!g.is_object()) continue;
    StateGiveaway s;
    s.id = textOr(g, "id");
    s.message_id = textOr(g, "messageId");
    s.channel_id = textOr(g, "channelId");
    s.prize = textOr(g, "prize");
    s.winners = intOr(g, "winners", 0);
    s.end_at = intOr(g, "endAt", 0);
    if (auto e = g.find("entrants"); e != g.end() && e->is_array()) {
      s.entrants = static_cast<std::int64_t>(e->size());
    }
    if (auto e = g.find("ended"); e != g.end() && e->is_boolean()) s.ended = e->get<bool>();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kv::bot
