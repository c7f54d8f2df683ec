// What the program knows about each game, by the slug the account's catalogue gives it. The rest
// of the program asks this table instead of comparing slugs, so adding a game or changing one of
// its rules is one row here.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kv::games {

// How a running server answers "who is online".
enum class PlayerQuery { kNone, kSource, kCitizenFx, kMinecraftJava, kMinecraftBedrock };

// The family of a game where several rules follow from it.
enum class Family {
  kOther,
  kMinecraftJava,
  kMinecraftBedrock,
  kCfx,  // FiveM and RedM: server.cfg, txAdmin, a license key, a plain-ASCII folder
  kWebServer,
  kDiscordBot,
};

struct Game {
  std::string_view slug;
  Family family = Family::kOther;
  // The port a new server gets when the account's catalogue gives none.
  int default_port = 0;
  PlayerQuery query = PlayerQuery::kNone;
  // Where the query is answered, counted from the game port (Rust +2, Valheim +1).
  int query_port_offset = 0;
  bool config_editor = false;  // the panel edits its configuration files
  bool updatable = false;      // an installed server can be updated in place
  bool fx_edition = false;     // FiveM's Legacy / Enhanced choice at creation
};

// Every known game, in no particular order.
std::span<const Game> All();

// The row of `slug` (ASCII letter case ignored), or nullptr for a game this table does not know.
const Game* Find(std::string_view slug);

// The family of `slug`; kOther for an unknown slug.
Family FamilyOf(std::string_view slug);
inline bool IsMinecraftJava(std::string_view slug) {
  return FamilyOf(slug) == Family::kMinecraftJava;
}
inline bool IsBedrock(std::string_view slug) { return FamilyOf(slug) == Family::kMinecraftBedrock; }
inline bool IsCfx(std::string_view slug) { return FamilyOf(slug) == Family::kCfx; }
inline bool IsDiscordBot(std::string_view slug) { return FamilyOf(slug) == Family::kDiscordBot; }
inline bool IsWebServer(std::string_view slug) { return FamilyOf(slug) == Family::kWebServer; }
// FiveM's Legacy / Enhanced choice applies to `slug`.
bool HasFxEdition(std::string_view slug);

// The port a create form proposes: the catalogue's port when it gives one (a web server's 80
// becomes 8080, which needs no administrator rights), else the table's, else 25565. Values
// beyond an int are capped; the form's port check refuses what is out of range.
int DefaultPort(std::string_view slug, std::int64_t catalogue_port);

// Player queries of `slug`, or kNone.
PlayerQuery QueryOf(std::string_view slug);

}  // namespace kv::games
