// Test-side writer of Palworld GVAS payloads: the pieces of the format, a player save and a
// Level.sav with its character list, group map and guild blobs, laid out as the game lays them
// out (every length and count computed from what follows). Saves built from the same world
// description with other ids differ only in those 16-byte ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "palworld/save.h"

namespace kv::palworld::testing {

inline std::string LE(std::uint64_t v, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
inline std::string I32(std::int32_t v) { return LE(static_cast<std::uint32_t>(v), 4); }
inline std::string U32(std::uint32_t v) { return LE(v, 4); }
inline std::string I64(std::int64_t v) { return LE(static_cast<std::uint64_t>(v), 8); }
inline std::string U8(std::uint8_t v) { return std::string(1, static_cast<char>(v)); }

// An 8-bit FString with its terminator.
inline std::string FStr(std::string_view s) {
  return I32(static_cast<std::int32_t>(s.size() + 1)) + std::string(s) + '\0';
}

inline std::string G(std::string_view text) {
  auto g = *ParseGuid(text);
  return std::string(reinterpret_cast<const char*>(g.data()), g.size());
}

// Ids used across the tests.
inline const std::string kHost(kHostID);
inline constexpr std::string_view kPlayerA = "A1B2C3D4E5F60718293A4B5C6D7E8F90";
inline constexpr std::string_view kPlayerB = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
inline constexpr std::string_view kHostInstance = "11111111222222223333333344444444";
inline constexpr std::string_view kOtherInstance = "55555555666666667777777788888888";
inline constexpr std::string_view kThirdInstance = "99999999AAAAAAAABBBBBBBBCCCCCCCC";

inline std::string Header() {
  return "GVAS" + I32(3) + std::string(8, '\x01') + std::string(10, '\x02') +
         FStr("++UE5+Release-5.1") + I32(3) + I32(2) + std::string(40, '\x07') +
         FStr("/Script/Pal.PalWorldSaveGame");
}

inline std::string None() { return FStr("None"); }

inline std::string Tag(std::string_view name, std::string_view type, std::int64_t size) {
  return FStr(name) + FStr(type) + I64(size);
}
inline std::string StructProp(std::string_view name, std::string_view struct_type,
                              const std::string& body) {
  return Tag(name, "StructProperty", static_cast<std::int64_t>(body.size())) + FStr(struct_type) +
         std::string(16, '\0') + U8(0) + body;
}
inline std::string GuidProp(std::string_view name, std::string_view id) {
  return StructProp(name, "Guid", G(id));
}
inline std::string IntProp(std::string_view name, std::int32_t v) {
  return Tag(name, "IntProperty", 4) + U8(0) + I32(v);
}
inline std::string EnumProp(std::string_view name, std::string_view en, std::string_view value) {
  std::string body = FStr(value);
  return Tag(name, "EnumProperty", static_cast<std::int64_t>(body.size())) + FStr(en) + U8(0) +
         body;
}
inline std::string BytesProp(std::string_view name, const std::string& blob) {
  return Tag(name, "ArrayProperty", static_cast<std::int64_t>(blob.size()) + 4) +
         FStr("ByteProperty") + U8(0) + U32(static_cast<std::uint32_t>(blob.size())) + blob;
}
inline std::string MapProp(std::string_view name, std::uint32_t count, const std::string& entries) {
  return Tag(name, "MapProperty", static_cast<std::int64_t>(entries.size()) + 8) +
         FStr("StructProperty") + FStr("StructProperty") + U8(0) + I32(0) + U32(count) + entries;
}

// A player save: SaveData with its PlayerUId and IndividualId (PlayerUId, InstanceId).
inline std::string PlayerPayload(std::string_view player, std::string_view instance,
                                 std::string_view individual_player = "") {
  if (individual_player.empty()) individual_player = player;
  std::string individual = GuidProp("PlayerUId", individual_player) +
                           GuidProp("InstanceId", instance) + IntProp("DebugLevel", 1) + None();
  std::string save = IntProp("Version", 2) + GuidProp("PlayerUId", player) +
                     StructProp("IndividualId", "PalInstanceID", individual) +
                     StructProp("LastTransform", "Transform", IntProp("X", 7) + None()) + None();
  return Header() + IntProp("Version", 1) + StructProp("SaveData", "PalWorldPlayerSaveData", save) +
         None() + I32(0);
}

struct Character {
  std::string player;
  std::string instance;
};

struct Guild {
  std::vector<std::pair<std::string, std::string>> handles;  // player id, instance id
  std::string admin;
  std::vector<std::string> members;
  // Bytes added after the members inside the blob (its fields then end before its byte count);
  // a negative value drops that many bytes from the blob's end instead.
  int slack = 0;
  std::int32_t member_count_override = 0;  // when not 0, written in place of the member count
};

struct Group {
  std::string type = "EPalGroupType::Guild";
  Guild guild;
  std::string inner_type = "ByteProperty";
  std::int64_t size_adjust = 0;  // added to the RawData property's size
};

inline std::string GuildBlob(const Guild& g) {
  std::string b = G("DEADBEEFDEADBEEFDEADBEEFDEADBEEF") + FStr("Base camp") +
                  U32(static_cast<std::uint32_t>(g.handles.size()));
  for (const auto& [player, instance] : g.handles) b += G(player) + G(instance);
  b += U8(1) + U32(1) + std::string(16, '\x0a') + I32(9) + U32(2) + std::string(32, '\x0b') +
       FStr("Guild of tests") + G(g.admin);
  b += I32(g.member_count_override != 0 ? g.member_count_override
                                        : static_cast<std::int32_t>(g.members.size()));
  for (const auto& m : g.members) b += G(m) + I64(1700000000) + FStr("Member");
  if (g.slack > 0) b += std::string(static_cast<size_t>(g.slack), '\0');
  if (g.slack < 0) b.resize(b.size() - static_cast<size_t>(-g.slack));
  return b;
}

struct LevelLayout {
  std::vector<Character> characters;
  std::vector<Group> groups;
  bool group_map = true;
};

inline std::string LevelPayload(const LevelLayout& level) {
  std::string chars;
  for (const auto& c : level.characters) {
    chars += GuidProp("PlayerUId", c.player) + GuidProp("InstanceId", c.instance) +
             StructProp("DebugName", "Name", None()) + None();
    chars += BytesProp("RawData", std::string("character-bytes")) + None();
  }
  std::string world =
      IntProp("Tick", 42) + MapProp("CharacterSaveParameterMap",
                                    static_cast<std::uint32_t>(level.characters.size()), chars);
  if (level.group_map) {
    std::string groups;
    for (const auto& g : level.groups) {
      std::string blob = GuildBlob(g.guild);
      std::string raw = Tag("RawData", "ArrayProperty",
                            static_cast<std::int64_t>(blob.size()) + 4 + g.size_adjust) +
                        FStr(g.inner_type) + U8(0) + U32(static_cast<std::uint32_t>(blob.size())) +
                        blob;
      groups += G("CAFEF00DCAFEF00DCAFEF00DCAFEF00D") +
                EnumProp("GroupType", "EPalGroupType", g.type) + raw + None();
    }
    world += MapProp("GroupSaveDataMap", static_cast<std::uint32_t>(level.groups.size()), groups);
  }
  world += IntProp("Weather", 3) + None();
  return Header() + IntProp("Version", 1) + StructProp("worldSaveData", "PalWorldSaveData", world) +
         None() + I32(0);
}

inline Guild CoopGuild(std::string_view host) {
  Guild g;
  g.handles = {{std::string(host), std::string(kHostInstance)},
               {std::string(kPlayerA), std::string(kOtherInstance)}};
  g.admin = std::string(host);
  g.members = {std::string(host), std::string(kPlayerA)};
  return g;
}

// A co-op world as the tests use it: B, the host (with kHostInstance) and A in the character
// list; a neutral group and a guild whose admin, first member and first handle are the host.
// `host` stands in the character list, `guild_host` in the guild; the neutral group always
// holds the co-op host id (only guilds are rewritten).
inline LevelLayout CoopWorld(std::string_view host = kHostID,
                             std::string_view guild_host = kHostID) {
  LevelLayout s;
  s.characters = {{std::string(kPlayerB), std::string(kThirdInstance)},
                  {std::string(host), std::string(kHostInstance)},
                  {std::string(kPlayerA), std::string(kOtherInstance)}};
  Group neutral;
  neutral.type = "EPalGroupType::Neutral";
  neutral.guild = CoopGuild(kHostID);
  Group guild;
  guild.guild = CoopGuild(guild_host);
  s.groups = {neutral, guild};
  return s;
}

}  // namespace kv::palworld::testing
