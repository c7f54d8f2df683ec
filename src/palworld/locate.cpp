// The locators of the host fix: walks of a player save and of Level.sav that note where the ids
// lie.
#include "palworld/detail/locate.h"

#include <fmt/format.h>

#include <cstring>

#include "base/strings.h"
#include "palworld/detail/cursor.h"

namespace kv::palworld::detail {

namespace {

constexpr std::string_view kLocateStruct = "StructProperty";
constexpr std::string_view kLocateMap = "MapProperty";

// Inside SaveData.IndividualId.
void locateIndividual(Cursor& c, PlayerIDs& ids, bool& has_instance) {
  for (;;) {
    Tag t = c.nextProperty();
    if (!t.more) return;
    if (t.name == "PlayerUId" && t.type == kLocateStruct) {
      c.requireGuidStruct("IndividualId.PlayerUId");
      ids.individual_player = c.pos();
      (void)c.readGuid();
    } else if (t.name == "InstanceId" && t.type == kLocateStruct) {
      c.requireGuidStruct("IndividualId.InstanceId");
      ids.instance = c.readGuid();
      has_instance = true;
    } else {
      c.skipPropertyBody(t.type, t.size);
    }
  }
}

// The map body after its tag, up to the first entry: the entry count.
std::uint32_t locateMapHead(Cursor& c) {
  (void)c.fstring();  // key type
  (void)c.fstring();  // value type
  c.optionalGuid();
  c.skip(4);
  return c.u32();
}

std::int64_t scanCharacterMap(Cursor& c, const Guid& host_instance) {
  std::int64_t found = -1;
  std::uint32_t count = locateMapHead(c);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::int64_t player = -1;
    bool host = false;
    for (;;) {
      Tag t = c.nextProperty();
      if (!t.more) break;
      if (t.name == "PlayerUId" && t.type == kLocateStruct) {
        c.requireGuidStruct("CharacterSaveParameterMap key PlayerUId");
        player = c.pos();
        (void)c.readGuid();
      } else if (t.name == "InstanceId" && t.type == kLocateStruct) {
        c.requireGuidStruct("CharacterSaveParameterMap key InstanceId");
        host = c.readGuid() == host_instance;
      } else {
        c.skipPropertyBody(t.type, t.size);
      }
    }
    c.skipPropertyList();  // the value
    if (found < 0 && host && player >= 0) found = player;
  }
  return found;
}

void scanGuildBlob(std::string_view payload, std::int64_t start, std::int64_t length,
                   const Guid& host_instance, const Guid& host_id, LevelIDs& out) {
  Cursor c(payload, start);
  c.skip(16);
  (void)c.fstring();
  std::uint32_t handles = c.u32();
  c.need(static_cast<std::int64_t>(handles) * 32);
  for (std::uint32_t i = 0; i < handles; ++i) {
    std::int64_t player = c.pos();
    c.skip(16);
    if (c.readGuid() == host_instance) out.handles.push_back(player);
  }
  c.skip(1);
  c.skip(static_cast<std::int64_t>(c.u32()) * 16);
  c.skip(4);
  c.skip(static_cast<std::int64_t>(c.u32()) * 16);
  (void)c.fstring();
  std::int64_t admin = c.pos();
  if (c.readGuid() == host_id) out.guild_ids.push_back(admin);
  std::int32_t members = c.i32();
  if (members < 0) failFormat("negative guild member count");
  for (std::int32_t i = 0; i < members; ++i) {
    std::int64_t member = c.pos();
    if (c.readGuid() == host_id) out.guild_ids.push_back(member);
    c.skip(8);
    (void)c.fstring();
  }
  if (c.pos() != start + length)
    failFormat("the guild blob did not decode to exactly its own length");
}

void scanGroupMap(Cursor& c, std::string_view payload, const Guid& host_instance,
                  const Guid& host_id, LevelIDs& out) {
  std::uint32_t count = locateMapHead(c);
  for (std::uint32_t i = 0; i < count; ++i) {
    c.skip(16);  // the group id
    std::string group_type;
    std::int64_t blob = -1;
    std::int64_t blob_length = 0;
    for (;;) {
      Tag t = c.nextProperty();
      if (!t.more) break;
      if (t.name == "GroupType" && t.type == "EnumProperty") {
        (void)c.fstring();  // enum name
        c.optionalGuid();
        group_type = c.fstring();
      } else if (t.name == "RawData" && t.type == "ArrayProperty") {
        std::string inner = c.fstring();
        if (inner != "ByteProperty") {
          failFormat("expected the group blob to be bytes, found " + base::Quote(inner));
        }
        c.optionalGuid();
        std::int64_t length = c.u32();
        if (length != t.size - 4)
          failFormat("the group blob's length disagrees with its property size");
        blob = c.pos();
        blob_length = length;
        c.skip(length);
      } else {
        c.skipPropertyBody(t.type, t.size);
      }
    }
    if (group_type == "EPalGroupType::Guild" && blob >= 0) {
      scanGuildBlob(payload, blob, blob_length, host_instance, host_id, out);
    }
  }
}

}  // namespace

Result<PlayerIDs> locatePlayer(const std::string& payload) {
  auto walked = recoverFormat([&] {
    PlayerIDs ids;
    bool has_instance = false;
    Cursor c(payload);
    c.skipFileHeader();
    for (;;) {
      Tag t = c.nextProperty();
      if (!t.more) break;
      if (t.name != "SaveData" || t.type != kLocateStruct) {
        c.skipPropertyBody(t.type, t.size);
        continue;
      }
      (void)c.enterStruct();
      for (;;) {
        Tag s = c.nextProperty();
        if (!s.more) break;
        if (s.name == "PlayerUId" && s.type == kLocateStruct) {
          c.requireGuidStruct("SaveData.PlayerUId");
          ids.save_player = c.pos();
          (void)c.readGuid();
        } else if (s.name == "IndividualId" && s.type == kLocateStruct) {
          (void)c.enterStruct();
          locateIndividual(c, ids, has_instance);
        } else {
          c.skipPropertyBody(s.type, s.size);
        }
      }
      break;
    }
    if (ids.save_player < 0 || ids.individual_player < 0 || !has_instance) {
      failFormat("this player save has no SaveData.IndividualId block");
    }
    return ids;
  });
  return walked;
}

Result<LevelIDs> locateLevel(const std::string& payload, const Guid& host_instance,
                             const Guid& host_id, bool fix_guilds) {
  return recoverFormat([&] {
    LevelIDs out;
    Cursor c(payload);
    c.skipFileHeader();
    for (;;) {
      Tag t = c.nextProperty();
      if (!t.more) break;
      if (t.name != "worldSaveData" || t.type != kLocateStruct) {
        c.skipPropertyBody(t.type, t.size);
        continue;
      }
      (void)c.enterStruct();
      for (;;) {
        Tag w = c.nextProperty();
        if (!w.more) break;
        if (w.name == "CharacterSaveParameterMap" && w.type == kLocateMap) {
          std::int64_t found = scanCharacterMap(c, host_instance);
          if (out.character < 0) out.character = found;
        } else if (w.name == "GroupSaveDataMap" && w.type == kLocateMap && fix_guilds) {
          scanGroupMap(c, payload, host_instance, host_id, out);
        } else {
          c.skipPropertyBody(w.type, w.size);
        }
      }
      break;
    }
    return out;
  });
}

Status patch(std::string& payload, std::int64_t offset, const std::optional<Guid>& old,
             const Guid& id) {
  auto size = static_cast<std::int64_t>(payload.size());
  if (offset < 0 || offset > size - 16) {
    return Fail("a field moved between reading and writing; nothing was changed");
  }
  if (old && std::memcmp(payload.data() + offset, old->data(), 16) != 0) {
    return Fail("a field moved between reading and writing; nothing was changed");
  }
  std::memcpy(payload.data() + offset, id.data(), 16);
  return Ok();
}

}  // namespace kv::palworld::detail
