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

std::string hostfixStem(const std::string& path) { return fs::path(path).stem().string(); }

// The new id's save in Players: its upper-case name, else the first whose name matches
// without regard to case.
std::string hostfixTarget(const std::string& players, const std::string& upper_id) {
  fs::path exact = fs::path(players) / (upper_id + ".sav");
  std::error_code ec;
  auto st = fs::status(exact, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) return exact.string();
  for (const auto& f : detail::savFiles(players)) {
    if (base::EqualFold(hostfixStem(f), upper_id)) return f;
  }
  return "";
}

// Puts the saves the fix replaced back from its backup.
Status hostfixRestore(const std::string& backup, const std::vector<std::string>& replaced) {
  for (const auto& path : replaced) {
    fs::path p(path);
    std::string saved = p.filename() == "Level.sav"
                            ? (fs::path(backup) / "Level.sav").string()
                            : (fs::path(backup) / "Players" / p.filename()).string();
    std::string temp = path + std::string(kHostfixTemp);
    if (auto st = detail::copyFile(saved, temp); !st) return st;
    if (auto st = detail::renameOver(temp, path); !st) return st;
  }
  return Ok();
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
  fs::path players = fs::path(world->path) / "Players";
  std::error_code ec;
  auto host = fs::status(players / hostfixHostSave(), ec);
  if (ec || !fs::exists(host) || fs::is_directory(host)) {
    out.reason = "No co-op host character in this world. Nothing to fix.";
    return out;
  }
  for (const auto& f : detail::savFiles(players.string())) {
    std::string stem = hostfixStem(f);
    if (!IsGuidText(stem) || base::EqualFold(stem, kHostID)) continue;
    auto size = fs::file_size(f, ec);
    if (ec) continue;
    auto t = fs::last_write_time(f, ec);
    if (ec) continue;
    out.candidates.push_back(
        {.guid = hostfixUpper(stem),
         .path = f,
         .last_write = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
             std::chrono::file_clock::to_sys(t)),
         .size_bytes = static_cast<std::int64_t>(size)});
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

Status HostFixFiles::Rename(const std::string& from, const std::string& to) const {
  return renameOver(from, to);
}

Status HostFixFiles::Remove(const std::string& path) const {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && !Is(ec, ErrNotFound)) {
    return Fail(fmt::format("remove {}: {}", path, ec.message()));
  }
  return Ok();
}

Result<HostFix> applyHostFix(const std::string& server_folder, std::string_view new_id,
                             bool fix_guilds, const HostFixFiles& files) {
  if (!IsGuidText(new_id)) return Fail("the new player id must be 32 hex characters");
  if (base::EqualFold(new_id, kHostID))
    return Fail("the new player id cannot be the co-op host id");
  auto world = CurrentServerWorld(server_folder);
  if (!world) return Fail("this server has no world yet");
  const fs::path folder(world->path);
  const std::string players = (folder / "Players").string();
  const std::string host_save = (folder / "Players" / hostfixHostSave()).string();
  const std::string level = (folder / "Level.sav").string();
  std::error_code ec;
  if (!fs::exists(host_save, ec))
    return Fail("no co-op host character in this world, nothing to fix");
  if (!fs::exists(level, ec)) return Fail("Level.sav is missing from this world");
  HostFix out;
  out.guid = hostfixUpper(new_id);
  const std::string target = hostfixTarget(players, out.guid);
  if (target.empty()) {
    return Fail("that player id has no save yet, have the host join the server once first");
  }

  // Everything is read, checked, patched and compressed before the first file changes.
  // Read beneath the world folder, within what a save may hold: a link or a pipe planted in a
  // save's place is refused instead of followed or waited on.
  const std::size_t max_save = static_cast<std::size_t>(kMaxSavePayloadBytes);
  auto host_file = platform::ReadInFolder(folder.string(), host_save, max_save);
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
  auto level_file = platform::ReadInFolder(folder.string(), level, max_save);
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
  const std::string backup_players = (fs::path(out.backup) / "Players").string();
  if (auto st = platform::MkdirAll(backup_players, platform::kSharedDirMode); !st)
    return Fail(st.error());
  if (auto st = detail::copyFile(level, (fs::path(out.backup) / "Level.sav").string()); !st) {
    return Fail(st.error());
  }
  for (const auto& f : detail::savFiles(players)) {
    auto st = detail::copyFile(f, (fs::path(backup_players) / fs::path(f).filename()).string());
    if (!st) return Fail(st.error());
  }

  const std::string level_temp = level + std::string(kHostfixTemp);
  const std::string player_temp = target + std::string(kHostfixTemp);
  auto dropTemps = [&] {
    fs::remove(level_temp, ec);
    fs::remove(player_temp, ec);
  };
  // The new saves are written beneath the world folder: a link planted at a temporary name
  // must not have them written elsewhere.
  auto writeTemp = [&](const std::string& path, const std::string& bytes) -> Status {
    fs::path p(path);
    auto dir = platform::ConfinedDir::Open(p.parent_path().string());
    if (!dir) return Fail(dir.error());
    auto f = dir->Create(p.filename().string(), platform::kSharedFileMode);
    if (!f) return Fail(f.error());
    Status written = f->WriteAll(bytes);
    Status closed = f->Close();
    return written ? closed : written;
  };
  Status st = writeTemp(level_temp, *new_level);
  if (st) st = writeTemp(player_temp, *new_player);
  if (st) st = files.Rename(level_temp, level);
  if (!st) {
    dropTemps();
    return Fail(st.error());
  }
  // From here a failure would leave the world half moved: the saves come back from the backup.
  std::vector<std::string> replaced = {level};
  st = files.Rename(player_temp, target);
  if (st) {
    replaced.push_back(target);
    st = files.Remove(host_save);
  }
  if (!st) {
    dropTemps();
    if (auto restored = hostfixRestore(out.backup, replaced); !restored) {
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
