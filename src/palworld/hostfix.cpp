#include "palworld/hostfix.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/strings.h"
#include "palworld/detail/files.h"
#include "palworld/detail/locate.h"
#include "palworld/save.h"
#include "palworld/worlds.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/paths.h"

namespace kv::palworld {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHostfixTemp = ".kvtmp";

std::string hostfixUpper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string hostfixHostSave() { return std::string(kHostID) + ".sav"; }

std::string hostfixStem(const std::string& path) {
  return platform::PathFromUTF8(path).stem().string();
}

// The new id's save in Players of the world: its upper-case name, else the first whose name
// matches without regard to case; relative to the world folder.
std::string hostfixTarget(const platform::ConfinedDir& world, const std::string& upper_id) {
  const std::string exact = "Players/" + upper_id + ".sav";
  if (auto info = world.Stat(exact); info && info->type == platform::FileType::kFile) return exact;
  for (const auto& f : detail::savNames(world, "Players")) {
    if (base::EqualFold(hostfixStem(f), upper_id)) return "Players/" + f;
  }
  return "";
}

// Puts the saves the fix replaced (relative to the world folder) back from its backup.
Status hostfixRestore(const platform::ConfinedDir& world, const platform::ConfinedDir& backup,
                      const std::vector<std::string>& replaced,
                      const detail::HostFixFiles& files) {
  for (const auto& rel : replaced) {
    std::string temp = rel + std::string(kHostfixTemp);
    if (auto st = detail::copyConfined(backup, rel, world, temp); !st) return st;
    if (auto st = files.Rename(world, temp, rel); !st) return st;
  }
  return Ok();
}

// The world folder of `path` beneath the server folder, reached without a link.
Result<platform::ConfinedDir> hostfixWorld(const std::string& server_folder,
                                           const std::string& path) {
  auto server = platform::ConfinedDir::Open(server_folder);
  if (!server) return Fail(server.error());
  auto rel = platform::InsideFolder(server_folder, path);
  if (!rel) return Fail(rel.error());
  return server->Sub(*rel);
}

}  // namespace

Inspection Inspect(const std::string& server_folder) {
  Inspection out;
  auto world = CurrentServerWorld(server_folder);
  if (!world) {
    out.reason = "This server has no world yet.";
    return out;
  }
  out.world_guid = world->guid;
  auto dir = hostfixWorld(server_folder, world->path);
  auto host = dir ? dir->Stat("Players/" + hostfixHostSave()) : Fail(dir.error());
  if (!host || host->type != platform::FileType::kFile) {
    out.reason = "No co-op host character in this world. Nothing to fix.";
    return out;
  }
  const fs::path players = platform::PathFromUTF8(world->path) / "Players";
  for (const auto& f : detail::savNames(*dir, "Players")) {
    std::string stem = hostfixStem(f);
    if (!IsGuidText(stem) || base::EqualFold(stem, kHostID)) continue;
    auto info = dir->Stat("Players/" + f);
    if (!info || info->type != platform::FileType::kFile) continue;
    out.candidates.push_back(
        {.guid = hostfixUpper(stem),
         .path = (players / f).string(),
         .last_write = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(info->mtime)),
         .size_bytes = static_cast<std::int64_t>(info->size)});
  }
  std::stable_sort(
      out.candidates.begin(), out.candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.last_write > b.last_write; });
  if (out.candidates.empty()) {
    out.reason =
        "Have the host join the server once, so it creates their character, then come back.";
    return out;
  }
  out.available = true;
  return out;
}

Result<HostFix> ApplyHostFix(const std::string& server_folder, std::string_view new_id,
                             bool fix_guilds) {
  return detail::applyHostFix(server_folder, new_id, fix_guilds, detail::HostFixFiles{});
}

namespace detail {

Status HostFixFiles::Rename(const platform::ConfinedDir& world, const std::string& from,
                            const std::string& to) const {
  return world.Rename(from, to);
}

Status HostFixFiles::Remove(const platform::ConfinedDir& world, const std::string& rel) const {
  if (auto st = world.Remove(rel); !st && !Is(st.error(), ErrNotFound)) return st;
  return Ok();
}

Result<HostFix> applyHostFix(const std::string& server_folder, std::string_view new_id,
                             bool fix_guilds, const HostFixFiles& files) {
  if (!IsGuidText(new_id)) return Fail("the new player id must be 32 hex characters");
  if (base::EqualFold(new_id, kHostID))
    return Fail("the new player id cannot be the co-op host id");
  auto world = CurrentServerWorld(server_folder);
  if (!world) return Fail("this server has no world yet");
  // Every file below is reached beneath the world folder, opened once without a link on the
  // way: a link planted in the server folder leads no read, rename or removal elsewhere.
  auto dir = hostfixWorld(server_folder, world->path);
  if (!dir) return Fail(dir.error());
  const platform::ConfinedDir& wdir = *dir;
  const std::string host_save = "Players/" + hostfixHostSave();
  const std::string level = "Level.sav";
  if (!wdir.Stat(host_save)) return Fail("no co-op host character in this world, nothing to fix");
  if (!wdir.Stat(level)) return Fail("Level.sav is missing from this world");
  HostFix out;
  out.guid = hostfixUpper(new_id);
  const std::string target = hostfixTarget(wdir, out.guid);
  if (target.empty()) {
    return Fail("that player id has no save yet, have the host join the server once first");
  }

  // Everything is read, checked, patched and compressed before the first file changes.
  // Read beneath the world folder, within what a save may hold: a link or a pipe planted in a
  // save's place is refused instead of followed or waited on.
  const std::size_t max_save = static_cast<std::size_t>(kMaxSavePayloadBytes);
  auto host_file = detail::readConfined(wdir, host_save, max_save);
  if (!host_file) return Fail(host_file.error());
  auto player = Decompress(*host_file);
  if (!player) {
    return Fail("this player save is not in a shape this app can edit: " + player.error().What());
  }
  if (player->chunked)
    return Fail("this player save uses a chunked container this app cannot rewrite");
  auto ids = locatePlayer(player->payload);
  if (!ids)
    return Fail("this player save is not in a shape this app can edit: " + ids.error().What());
  const Guid host_id = *ParseGuid(kHostID);
  const Guid new_guid = *ParseGuid(out.guid);
  if (!std::equal(host_id.begin(), host_id.end(), player->payload.begin() + ids->save_player)) {
    return Fail("that character is not the co-op host (its player id does not match)");
  }
  auto level_file = detail::readConfined(wdir, level, max_save);
  if (!level_file) return Fail(level_file.error());
  auto world_save = Decompress(*level_file);
  if (!world_save) {
    return Fail("Level.sav is not in a shape this app can edit: " + world_save.error().What());
  }
  if (world_save->chunked)
    return Fail("Level.sav uses a chunked container this app cannot rewrite");
  auto where = locateLevel(world_save->payload, ids->instance, host_id, fix_guilds);
  if (!where) return Fail("Level.sav is not in a shape this app can edit: " + where.error().What());
  if (where->character < 0) {
    return Fail(
        "the host's character is not in this world's character list, is this the right world?");
  }
  Status patched = patch(player->payload, ids->save_player, host_id, new_guid);
  if (patched) patched = patch(player->payload, ids->individual_player, host_id, new_guid);
  if (patched) patched = patch(world_save->payload, where->character, host_id, new_guid);
  for (auto off : where->handles) {
    if (patched) patched = patch(world_save->payload, off, std::nullopt, new_guid);
  }
  for (auto off : where->guild_ids) {
    if (patched) patched = patch(world_save->payload, off, host_id, new_guid);
  }
  if (!patched) return Fail(patched.error());
  out.guild_fields_patched = static_cast<int>(where->handles.size() + where->guild_ids.size());
  auto new_player = Compress(player->payload, player->type);
  if (!new_player) return Fail(new_player.error());
  auto new_level = Compress(world_save->payload, world_save->type);
  if (!new_level) return Fail(new_level.error());

  auto backup = detail::newBackupFolder(server_folder, "palworld-hostfix-");
  if (!backup) return Fail(backup.error());
  out.backup = *backup;
  auto backup_dir = hostfixWorld(server_folder, out.backup);
  if (!backup_dir) return Fail(backup_dir.error());
  if (auto st = backup_dir->MkdirAll("Players", platform::kSharedDirMode); !st)
    return Fail(st.error());
  if (auto st = detail::copyConfined(wdir, level, *backup_dir, level); !st) {
    return Fail(st.error());
  }
  for (const auto& f : detail::savNames(wdir, "Players")) {
    auto st = detail::copyConfined(wdir, "Players/" + f, *backup_dir, "Players/" + f);
    if (!st) return Fail(st.error());
  }

  const std::string level_temp = level + std::string(kHostfixTemp);
  const std::string player_temp = target + std::string(kHostfixTemp);
  auto dropTemps = [&] {
    (void)wdir.Remove(level_temp);
    (void)wdir.Remove(player_temp);
  };
  // The new saves are written beneath the world folder: a link planted at a temporary name
  // is refused, not written through.
  auto writeTemp = [&](const std::string& rel, const std::string& bytes) -> Status {
    return detail::writeConfined(wdir, rel, bytes);
  };
  Status st = writeTemp(level_temp, *new_level);
  if (st) st = writeTemp(player_temp, *new_player);
  if (st) st = files.Rename(wdir, level_temp, level);
  if (!st) {
    dropTemps();
    return Fail(st.error());
  }
  // From here a failure would leave the world half moved: the saves come back from the backup.
  std::vector<std::string> replaced = {level};
  st = files.Rename(wdir, player_temp, target);
  if (st) {
    replaced.push_back(target);
    st = files.Remove(wdir, host_save);
  }
  if (!st) {
    dropTemps();
    if (auto restored = hostfixRestore(wdir, *backup_dir, replaced, files); !restored) {
      return Fail(fmt::format("{}; putting the saves back from the backup in {} failed too: {}",
                              st.error().What(), out.backup, restored.error().What()));
    }
    return Fail(fmt::format("{}; the saves were put back from the backup in {}", st.error().What(),
                            out.backup));
  }
  return out;
}

}  // namespace detail

}  // namespace kv::palworld
