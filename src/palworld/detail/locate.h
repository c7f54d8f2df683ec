// Where the host fix finds the ids it rewrites: offsets into decompressed payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "palworld/hostfix.h"
#include "palworld/save.h"
#include "platform/confined.h"

namespace kv::palworld::detail {

struct PlayerIDs {
  std::int64_t save_player = -1;        // SaveData.PlayerUId
  std::int64_t individual_player = -1;  // SaveData.IndividualId.PlayerUId
  Guid instance{};                      // SaveData.IndividualId.InstanceId
};
Result<PlayerIDs> locatePlayer(const std::string& payload);

struct LevelIDs {
  // The PlayerUId of the character-list entry with the host's instance id; -1 when none.
  std::int64_t character = -1;
  // Player ids of guild handles whose instance id is the host's.
  std::vector<std::int64_t> handles;
  // Guild admin and member ids that hold the host id.
  std::vector<std::int64_t> guild_ids;
};
Result<LevelIDs> locateLevel(const std::string& payload, const Guid& host_instance,
                             const Guid& host_id, bool fix_guilds);

// Writes `id` at `offset`; with `old` given, only when the 16 bytes there are `old`.
Status patch(std::string& payload, std::int64_t offset, const std::optional<Guid>& old,
             const Guid& id);

// The file operations that replace the saves, replaceable so that tests can fail one of them.
struct HostFixFiles {
  virtual ~HostFixFiles() = default;
  // Renames `from` over `to`, both relative to the world folder.
  virtual Status Rename(const platform::ConfinedDir& world, const std::string& from,
                        const std::string& to) const;
  // Removes the file `rel` of the world folder; a missing one is no failure.
  virtual Status Remove(const platform::ConfinedDir& world, const std::string& rel) const;
};
Result<HostFix> applyHostFix(const std::string& server_folder, std::string_view new_id,
                             bool fix_guilds, const HostFixFiles& files);

}  // namespace kv::palworld::detail
