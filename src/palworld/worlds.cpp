#include "palworld/worlds.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "games/catalogue.h"
#include "palworld/detail/files.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/script.h"

namespace kv::palworld {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsSection = "[/Script/Pal.PalGameLocalSettings]";
constexpr std::string_view kServerNameKey = "DedicatedServerName";
// GameUserSettings.ini holds a few dozen lines.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// The folder of the dedicated server's own settings: the build this system's start script runs.
std::string_view serverConfigFolder() {
  const games::ConfigFile& settings = games::ConfigOf("palworld");
  return platform::NativeScriptKind() == platform::ScriptKind::Batch ? settings.windows_build
                                                                     : settings.other_build;
}

bool worldsIsBlank(char c) { return c == ' ' || c == '\t'; }
// Go's \s: the characters a settings line may be padded with.
bool worldsIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The line sets DedicatedServerName ("^\s*DedicatedServerName\s*="); `value` gets what follows
// the "=".
bool worldsKeyLine(std::string_view line, std::string_view* value, bool (*pad)(char)) {
  size_t i = 0;
  while (i < line.size() && pad(line[i])) ++i;
  if (line.substr(i, kServerNameKey.size()) != kServerNameKey) return false;
  i += kServerNameKey.size();
  while (i < line.size() && pad(line[i])) ++i;
  if (i >= line.size() || line[i] != '=') return false;
  if (value != nullptr) *value = line.substr(i + 1);
  return true;
}

// One settings line's world name: a run of non-blank characters with nothing after it but
// blanks and a carriage return.
std::optional<std::string> worldsNameOf(std::string_view line) {
  std::string_view rest;
  if (!worldsKeyLine(line, &rest, worldsIsBlank)) return std::nullopt;
  size_t i = 0;
  while (i < rest.size() && worldsIsBlank(rest[i])) ++i;
  size_t start = i;
  while (i < rest.size() && !worldsIsSpace(rest[i])) ++i;
  if (i == start) return std::nullopt;
  std::string_view name = rest.substr(start, i - start);
  for (; i < rest.size(); ++i) {
    if (!worldsIsBlank(rest[i]) && rest[i] != '\r') return std::nullopt;
  }
  return std::string(name);
}

// `path` is `base` or lies inside it (both as the file system resolves them).
bool worldsWithin(const fs::path& path, const fs::path& base) {
  return platform::IsWithin(path.string(), base.string());
}

fs::path worldsResolved(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(platform::PathFromUTF8(p), ec);
  if (ec) abs = p;
  fs::path out = fs::weakly_canonical(abs, ec);
  return (ec ? abs : out).lexically_normal();
}

}  // namespace

std::string LocalSaveRoot() {
  const std::string base = platform::FolderVariable("LOCALAPPDATA");
  if (base.empty()) return "";
  fs::path root = platform::PathFromUTF8(base) / "Pal" / "Saved" / "SaveGames";
  std::error_code ec;
  return fs::is_directory(root, ec) ? root.string() : "";
}

bool LooksLikeWorldFolder(const std::string& path) {
  if (path.empty()) return false;
  // Only a regular file counts: a link would import another file, a pipe would hold the copy.
  auto info = platform::StatInFolder(path, "Level.sav");
  return info && info->type == platform::FileType::kFile;
}

std::optional<LocalWorld> Describe(const std::string& folder) {
  if (!LooksLikeWorldFolder(folder)) return std::nullopt;
  LocalWorld w;
  w.guid = detail::baseName(folder);
  w.path = folder;
  if (auto t = platform::ModTime(folder + "/Level.sav")) w.last_played = *t;
  w.size_bytes = detail::dirSize(folder);
  w.player_count = static_cast<int>(
      detail::savFiles((platform::PathFromUTF8(folder) / "Players").string()).size());
  return w;
}

std::vector<LocalWorld> FindLocalWorlds() {
  std::vector<LocalWorld> out;
  std::string root = LocalSaveRoot();
  if (root.empty()) return out;
  for (const auto& account : detail::subdirs(root)) {
    std::string steam_id = detail::baseName(account);
    for (const auto& folder : detail::subdirs(account)) {
      if (auto w = Describe(folder)) {
        w->steam_id = steam_id;
        out.push_back(std::move(*w));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const LocalWorld& a, const LocalWorld& b) {
    return a.last_played.value_or(std::chrono::system_clock::time_point{}) >
           b.last_played.value_or(std::chrono::system_clock::time_point{});
  });
  return out;
}

std::string ServerWorldsFolder(const std::string& server_folder) {
  return (platform::PathFromUTF8(server_folder) / "server" / "Pal" / "Saved" / "SaveGames" / "0")
      .string();
}

std::string ServerSettingsFile(const std::string& server_folder) {
  return (platform::PathFromUTF8(server_folder) / "server" / "Pal" / "Saved" / "Config" /
          std::string(serverConfigFolder()) / "GameUserSettings.ini")
      .string();
}

std::string ReadDedicatedServerName(const std::string& server_folder) {
  auto text =
      platform::ReadInFolder(server_folder, ServerSettingsFile(server_folder), kMaxSettingsBytes);
  if (!text) return "";
  for (const auto& line : base::Split(*text, '\n')) {
    auto name = worldsNameOf(line);
    if (!name) continue;
    // The name is one folder of the worlds folder; anything that would lead elsewhere is none.
    if (name->find_first_of("/\\") != std::string::npos || *name == "." || *name == "..") {
      return "";
    }
    return *name;
  }
  return "";
}

std::optional<LocalWorld> CurrentServerWorld(const std::string& server_folder) {
  std::string worlds = ServerWorldsFolder(server_folder);
  // The worlds folder is listed beneath the server folder: a link on the way, or one among the
  // worlds, names no world.
  auto server = platform::ConfinedDir::Open(server_folder);
  if (!server) return std::nullopt;
  auto worlds_rel = platform::InsideFolder(server_folder, worlds);
  if (!worlds_rel) return std::nullopt;
  auto dir = server->Sub(*worlds_rel);
  if (!dir) return std::nullopt;
  auto isWorld = [&](const std::string& name) {
    auto info = dir->Stat(name + "/Level.sav");
    return info && info->type == platform::FileType::kFile;
  };
  std::string name = ReadDedicatedServerName(server_folder);
  if (!name.empty() && isWorld(name)) {
    if (auto w = Describe((platform::PathFromUTF8(worlds) / name).string())) return w;
  }
  std::vector<std::string> found;
  if (auto entries = detail::listSorted(*dir, "")) {
    for (const auto& e : *entries) {
      if (e.type == platform::FileType::kDir && isWorld(e.name)) found.push_back(e.name);
    }
  }
  if (found.size() != 1) return std::nullopt;
  return Describe((platform::PathFromUTF8(worlds) / found.front()).string());
}

namespace detail {

Status writeDedicatedServerName(const std::string& server_folder, const std::string& world_id) {
  std::string path = ServerSettingsFile(server_folder);
  // Beneath the server folder: a link on the way would put the settings elsewhere.
  if (auto made = platform::MkdirInFolder(server_folder,
                                          platform::PathFromUTF8(path).parent_path().string(),
                                          platform::kSharedDirMode);
      !made) {
    return made;
  }
  std::string key_line = std::string(kServerNameKey) + "=" + world_id;
  auto text = platform::ReadInFolder(server_folder, path, kMaxSettingsBytes);
  if (!text) {
    if (!Is(text.error(), ErrNotFound)) return Fail(text.error());
    return platform::ReplaceInFolder(server_folder, path,
                                     std::string(kSettingsSection) + "\r\n" + key_line + "\r\n",
                                     platform::kSharedFileMode);
  }
  const bool crlf = text->find("\r\n") != std::string::npos;
  std::string norm;
  norm.reserve(text->size());
  for (size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
    norm += (*text)[i];
  }
  auto lines = base::Split(norm, '\n');
  auto key = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return worldsKeyLine(l, nullptr, worldsIsSpace);
  });
  if (key != lines.end()) {
    *key = key_line;
  } else {
    auto section = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return base::EqualFold(base::TrimSpace(l), kSettingsSection);
    });
    if (section != lines.end()) {
      lines.insert(section + 1, key_line);
    } else {
      if (lines.empty() || !base::TrimSpace(lines.back()).empty()) lines.emplace_back();
      lines.emplace_back(kSettingsSection);
      lines.push_back(key_line);
    }
  }
  return platform::ReplaceInFolder(server_folder, path, base::Join(lines, crlf ? "\r\n" : "\n"),
                                   platform::kSharedFileMode);
}

}  // namespace detail

Result<Imported> Migrate(const std::string& world_folder, const std::string& server_folder) {
  if (!LooksLikeWorldFolder(world_folder)) {
    return Fail("that folder is not a Palworld world (no Level.sav inside)");
  }
  std::error_code ec;
  if (!fs::is_directory(platform::PathFromUTF8(server_folder) / "server", ec)) {
    return Fail("server files not found, install the server before importing a world");
  }
  Imported out;
  out.guid = detail::normalizeWorldGuid(detail::baseName(world_folder));
  const std::string worlds = ServerWorldsFolder(server_folder);
  const std::string target = (platform::PathFromUTF8(worlds) / out.guid).string();

  // The target is removed before the copy: a source inside it would be gone, and a target
  // inside the source would be copied into itself.
  fs::path source_at = worldsResolved(world_folder);
  fs::path target_at = worldsResolved(target);
  if (worldsWithin(source_at, target_at) || worldsWithin(target_at, source_at)) {
    return Fail(
        "that folder overlaps the server's world folder it would replace, pick a world from "
        "outside the server's world folder");
  }

  // The worlds, their backup and the target are reached beneath the server folder, so that a
  // link on the way can neither empty, copy nor receive a folder elsewhere.
  auto server = platform::ConfinedDir::Open(server_folder);
  if (!server) return Fail(server.error());
  auto beneath = [&](const std::string& path) -> Result<platform::ConfinedDir> {
    auto rel = platform::InsideFolder(server_folder, path);
    if (!rel) return Fail(rel.error());
    return server->Sub(*rel);
  };
  auto target_rel = platform::InsideFolder(server_folder, target);
  if (!target_rel) return Fail(target_rel.error());
  auto worlds_dir = beneath(worlds);
  bool any_world = false;
  if (worlds_dir) {
    if (auto entries = detail::listSorted(*worlds_dir, "")) {
      for (const auto& e : *entries) {
        auto level = worlds_dir->Stat(e.name + "/Level.sav");
        any_world = any_world || (e.type == platform::FileType::kDir && level &&
                                  level->type == platform::FileType::kFile);
      }
    }
  }
  if (any_world) {
    auto backup = detail::newBackupFolder(server_folder, "palworld-saves-");
    if (!backup) return Fail("could not back up the current world: " + backup.error().What());
    auto to = beneath(*backup);
    Status copied = to ? detail::copyTreeConfined(*worlds_dir, *to) : Fail(to.error());
    if (!copied) return Fail("could not back up the current world: " + copied.error().What());
    out.backup = *backup;
  }
  if (auto st = server->RemoveAll(*target_rel); !st && !Is(st.error(), ErrNotFound)) {
    return Fail(st.error());
  }
  if (auto st = server->MkdirAll(*target_rel, platform::kSharedDirMode); !st) return Fail(st.error());
  auto source_dir = platform::ConfinedDir::Open(world_folder);
  if (!source_dir) return Fail(source_dir.error());
  auto target_dir = server->Sub(*target_rel);
  if (!target_dir) return Fail(target_dir.error());
  if (auto copied = detail::copyTreeConfined(*source_dir, *target_dir); !copied) {
    return Fail(copied.error());
  }
  // What was copied must be a world: a Level.sav that turned into a link or a pipe since it was
  // looked at is left out by the copy, and a world without it is none.
  if (auto level = target_dir->Stat("Level.sav"); !level || level->type != platform::FileType::kFile) {
    (void)server->RemoveAll(*target_rel);
    return Fail(
        "that world's Level.sav could not be copied (it is not a plain file), nothing was "
        "imported");
  }
  if (auto st = server->Remove(*target_rel + "/WorldOption.sav");
      !st && !Is(st.error(), ErrNotFound)) {
    return Fail(st.error());
  }
  if (auto st = detail::writeDedicatedServerName(server_folder, out.guid); !st) {
    return Fail(st.error());
  }
  out.players = static_cast<int>(detail::savNames(*target_dir, "Players").size());
  return out;
}

namespace {

// "%.1f" without a trailing ".0".
std::string worldsTrimZero(double v) {
  std::string s = fmt::format("{:.1f}", v);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

}  // namespace

std::string FormatSize(std::int64_t bytes) {
  constexpr std::int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (bytes >= kGB) return worldsTrimZero(static_cast<double>(bytes) / kGB) + " GB";
  if (bytes >= kMB) return worldsTrimZero(static_cast<double>(bytes) / kMB) + " MB";
  if (bytes >= kKB) return worldsTrimZero(static_cast<double>(bytes) / kKB) + " KB";
  return fmt::format("{} B", bytes);
}

}  // namespace kv::palworld
