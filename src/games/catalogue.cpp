#include "games/catalogue.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/strings.h"

namespace kv::games {
namespace {

using enum Family;
using Q = PlayerQuery;

constexpr std::array kGames = {
    Game{.slug = "minecraft",
         .family = kMinecraftJava,
         .default_port = 25565,
         .query = Q::kMinecraftJava,
         .config_editor = true,
         .updatable = true},
    Game{.slug = "minecraft_bedrock",
         .family = kMinecraftBedrock,
         .default_port = 19132,
         .query = Q::kMinecraftBedrock,
         .config_editor = true,
         .updatable = true},
    Game{.slug = "fivem",
         .family = kCfx,
         .query = Q::kCitizenFx,
         .config_editor = true,
         .updatable = true,
         .fx_edition = true},
    Game{.slug = "redm",
         .family = kCfx,
         .query = Q::kCitizenFx,
         .config_editor = true,
         .updatable = true},
    Game{.slug = "webserver", .family = kWebServer, .default_port = 8080},
    Game{.slug = "discordbot", .family = kDiscordBot},
    Game{.slug = "cs2", .query = Q::kSource, .config_editor = true, .updatable = true},
    Game{.slug = "cs16", .query = Q::kSource, .config_editor = true, .updatable = true},
    Game{.slug = "gmod", .query = Q::kSource},
    Game{.slug = "rust", .query = Q::kSource, .query_port_offset = 2, .updatable = true},
    Game{.slug = "valheim", .query = Q::kSource, .query_port_offset = 1, .updatable = true},
    Game{.slug = "hytale", .config_editor = true},
    Game{.slug = "palworld", .config_editor = true, .updatable = true},
    Game{.slug = "terraria", .config_editor = true, .updatable = true},
    Game{.slug = "satisfactory", .updatable = true},
    Game{.slug = "7daystodie", .updatable = true},
    Game{.slug = "ark", .updatable = true},
    Game{.slug = "ark_ascended", .updatable = true},
};

}  // namespace

std::span<const Game> All() { return kGames; }

const Game* Find(std::string_view slug) {
  auto it = std::find_if(kGames.begin(), kGames.end(),
                         [&](const Game& g) { return base::EqualFold(g.slug, slug); });
  return it == kGames.end() ? nullptr : &*it;
}

Family FamilyOf(std::string_view slug) {
  const Game* g = Find(slug);
  return g ? g->family : Family::kOther;
}

int DefaultPort(std::string_view slug, std::int64_t catalogue_port) {
  const Game* g = Find(slug);
  if (catalogue_port > 0) {
    if (g && g->family == kWebServer && catalogue_port == 80) return 8080;
    return static_cast<int>(
        std::min<std::int64_t>(catalogue_port, std::numeric_limits<int>::max()));
  }
  return g && g->default_port > 0 ? g->default_port : 25565;
}

bool HasFxEdition(std::string_view slug) {
  const Game* g = Find(slug);
  return g != nullptr && g->fx_edition;
}

PlayerQuery QueryOf(std::string_view slug) {
  const Game* g = Find(slug);
  return g ? g->query : Q::kNone;
}

}  // namespace kv::games
