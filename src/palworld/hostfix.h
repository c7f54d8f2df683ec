// The co-op host character fix. A world started in co-op keeps its host's character under the
// fixed player id 00000000000000000000000000000001; on a dedicated server that player joins
// with an id of their own and gets a new character. The fix moves the host's character to that
// id: in the host's player save, in the world's character list and (on request) in the guild
// data of Level.sav, and renames the host's save to the new id.
//
// Runs on the caller's thread and takes no locks: the caller keeps the server stopped and
// keeps fixes and imports of one server apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv::palworld {

// A player save that can receive the host's character.
struct Candidate {
  std::string guid;  // the save's name without extension, upper case
  std::string path;
  std::chrono::system_clock::time_point last_write;
  std::int64_t size_bytes = 0;
};

struct Inspection {
  bool available = false;
  std::string reason;                 // why not, for the user; "" when available
  std::vector<Candidate> candidates;  // the most recently written first
  std::string world_guid;             // "" when the server has no world
};

// Whether the server's world has a co-op host character and which saves can take it. Never
// fails: every problem is a reason.
Inspection Inspect(const std::string& server_folder);

struct HostFix {
  std::string guid;    // the new player id, upper case
  std::string backup;  // the folder holding the saves as they were
  int guild_fields_patched = 0;
};

// Moves the host's character to `new_id`. Nothing is touched before every save has been read,
// checked, patched and compressed; then Level.sav and every player save are copied into a
// backup folder, and the new saves replace the old ones. A failure once a save has been
// replaced puts the saves back from that backup, and the error names it.
Result<HostFix> ApplyHostFix(const std::string& server_folder, std::string_view new_id,
                             bool fix_guilds);

}  // namespace kv::palworld
