#include "local/backup.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "archive/archive.h"
#include "archive/names.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace kv::local {

namespace fs = std::filesystem;

namespace {

// A backup may hold a whole server folder; these caps only stop an archive that unpacks
// without end.
constexpr archive::Limits kRestoreLimits{.max_total_bytes = 1ull << 40, .max_entries = 2'000'000};

std::int64_t unixNanos(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
}

Result<std::string> backupRoot() {
  std::string base;
  if (auto app = platform::AppDataDir(); app && !base::TrimSpace(*app).empty()) {
    base = *app;
  } else {
    base = platform::HomeDir();
    if (base.empty()) return Fail("cannot find the folder for backups");
  }
  return (platform::PathFromUTF8(base) / "kestrova" / "backups").string();
}

Result<std::string> makeDir(const std::string& dir) {
  if (auto st = platform::MkdirAll(dir, platform::kPrivateDirMode); !st) return Fail(st.error());
  return dir;
}

std::string base32(const base::Bytes& bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (auto b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

bool hasZipExtension(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".zip";
}

Error unsafeEntry(const std::string& stored) {
  return Error(fmt::format("unsafe path or symbolic link in archive: {}", stored));
}

// Names the system reserves for devices, with or without an extension ("NUL.txt").
bool isDeviceName(std::string_view part) {
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '0' && upper[3] <= '9';
}

// The entry's name as a clean local path ("" for the destination itself), or nullopt when it
// is absolute, names a drive or device, or climbs out. Names a backup stored in their portable
// form (archive/names.h) come back as they were.
std::optional<std::string> localName(std::string_view stored) {
  std::string name(stored);
  std::ranges::replace(name, '\\', '/');
  if (name.empty() || name.starts_with('/') || name.find(':') != std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  for (const auto& p : base::Split(name, '/')) {
    if (p.empty() || p == ".") continue;
    if (isDeviceName(p)) return std::nullopt;
    if (p == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    auto local = archive::LocalName(p, archive::kWindowsNames);
    if (!local) return std::nullopt;
    parts.push_back(std::move(*local));
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string parentOf(const std::string& rel) {
  auto cut = rel.rfind('/');
  return cut == std::string::npos ? "" : rel.substr(0, cut);
}

struct Planned {
  std::string name;  // cleaned
  bool dir = false;
};

// Every entry checked and planned, in archive order; nothing is written.
Result<std::vector<Planned>> planRestore(const std::string& archive_path,
                                         const platform::ConfinedDir& root) {
  auto entries = archive::List(archive_path, archive::Format::kZip, kRestoreLimits);
  if (!entries) return Fail(entries.error());
  std::vector<Planned> plan;
  std::set<std::string> files;
  std::set<std::string> dirs;
  for (const auto& e : *entries) {
    if (e.type != archive::EntryType::kFile && e.type != archive::EntryType::kDir) {
      return Fail(unsafeEntry(e.name));
    }
    auto name = localName(e.name);
    if (!name) return Fail(unsafeEntry(e.name));
    bool dir = e.type == archive::EntryType::kDir;
    if (name->empty()) {
      if (dir) continue;  // "./": the destination itself
      return Fail(unsafeEntry(e.name));
    }
    if (auto st = validateBackupDestination(root, *name); !st) return Fail(st.error());
    // A name held twice, or both a file and a folder, would leave the restore half done.
    if (files.contains(*name) || (!dir && dirs.contains(*name))) {
      return Fail(fmt::format("the archive holds {} more than once", e.name));
    }
    for (std::string p = dir ? *name : parentOf(*name); !p.empty(); p = parentOf(p)) {
      if (files.contains(p)) return Fail(fmt::format("the archive holds {} more than once", p));
      dirs.insert(p);
    }
    if (!dir) files.insert(*name);
    plan.push_back({.name = *name, .dir = dir});
  }
  return plan;
}

}  // namespace

Result<std::string> BackupDir(std::int64_t server_id) {
  auto root = backupRoot();
  if (!root) return root;
  return makeDir((platform::PathFromUTF8(*root) / std::to_string(server_id)).string());
}

Result<std::string> ScheduledBackupDir(std::int64_t server_id) {
  auto dir = BackupDir(server_id);
  if (!dir) return dir;
  return makeDir((platform::PathFromUTF8(*dir) / "scheduled").string());
}

std::string BackupFileName(std::string_view server_name) {
  std::string name;
  for (char c : server_name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    name += keep ? c : '-';
  }
  if (name.empty()) name = "server";
  std::string stamp = fmt::format("{:%Y-%m-%d-%H%M%S}", fmt::localtime(std::time(nullptr)));
  return fmt::format("{}-{}-{}.zip", name, stamp, base32(base::RandomBytes(5)).substr(0, 8));
}

Result<std::vector<LocalBackupEntry>> listZipBackups(const std::string& folder) {
  std::vector<LocalBackupEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code sec;
    if (!hasZipExtension(name) || !it->is_regular_file(sec) || sec) continue;
    auto size = it->file_size(sec);
    if (sec) continue;
    auto mtime = it->last_write_time(sec);
    if (sec) continue;
    out.push_back({.name = name,
                   .path = it->path().string(),
                   .size = static_cast<std::int64_t>(size),
                   .mod_time = unixNanos(mtime)});
  }
  if (ec) return Fail(Error::FromErrno("list " + folder, ec.value()));
  std::ranges::sort(out, {}, &LocalBackupEntry::name);
  return out;
}

Result<std::vector<LocalBackupEntry>> ListLocalBackups(std::int64_t server_id) {
  auto dir = BackupDir(server_id);
  if (!dir) return Fail(dir.error());
  auto manual = listZipBackups(*dir);
  if (!manual) return manual;
  std::string scheduled_dir = (platform::PathFromUTF8(*dir) / "scheduled").string();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(platform::PathFromUTF8(scheduled_dir), ec))) {
    auto scheduled = listZipBackups(scheduled_dir);
    if (!scheduled) return scheduled;
    manual->insert(manual->end(), scheduled->begin(), scheduled->end());
  }
  std::ranges::stable_sort(*manual, std::greater<>{}, &LocalBackupEntry::mod_time);
  return manual;
}

Status CreateZip(const std::string& source, const std::string& dest,
                 std::vector<std::string>* unreadable) {
  std::error_code ec;
  auto st = fs::symlink_status(platform::PathFromUTF8(source), ec);
  if (ec) return Fail(Error::FromErrno("examine " + source, ec.value()));
  if (!fs::is_directory(st)) {
    return Fail("backup source must be a directory, not a symbolic link");
  }
  auto src = platform::ConfinedDir::Open(source, platform::ConfinedDir::Resolver::kWalk);
  if (!src) return Fail(src.error());

  fs::path dest_abs = fs::absolute(platform::PathFromUTF8(dest), ec).lexically_normal();
  auto dest_dir = platform::ConfinedDir::Open(dest_abs.parent_path().string());
  if (!dest_dir) return Fail(dest_dir.error());
  const std::string dest_name = dest_abs.filename().string();
  auto file = dest_dir->Create(dest_name, platform::kPrivateFileMode, /*exclusive=*/true);
  if (!file) return Fail(file.error());
  // The archive itself, when it is written inside the folder it backs up.
  std::string self;
  if (const fs::path from = fs::absolute(platform::PathFromUTF8(source), ec).lexically_normal();
      platform::IsWithin(dest_abs.string(), from.string())) {
    self = dest_abs.lexically_relative(from).generic_string();
  }

  auto writer = archive::Writer::ToSink(
      [&](std::string_view bytes) { return file->WriteAll(bytes); }, archive::Format::kZip);
  std::optional<Error> failure;
  if (!writer) failure = writer.error();

  // Lexical order, depth first; links and special files are left out and never followed.
  // Every name is stored in its portable form, so that any system can restore it.
  std::function<Status(const std::string&, const std::string&)> walk =
      [&](const std::string& dir, const std::string& stored_dir) -> Status {
    auto list = src->List(dir);
    if (!list) return Fail(list.error());
    std::ranges::sort(*list, {}, &platform::DirEntry::name);
    std::set<std::string> taken;  // the folder's stored names, letter case folded
    for (const auto& e : *list) {
      std::string rel = dir.empty() ? e.name : dir + "/" + e.name;
      if (rel == self) continue;
      if (e.type == platform::FileType::kLink) continue;
      if (dir.empty() && e.name == kScheduleLockName) continue;
      auto info = src->Stat(rel);
      if (!info) return Fail(info.error());
      std::string name = archive::PortableName(e.name, taken);
      std::string stored = stored_dir.empty() ? name : stored_dir + "/" + name;
      archive::FileFacts facts{.mode = info->mode, .mtime = info->mtime};
      if (info->type == platform::FileType::kDir) {
        if (auto s = (*writer)->AddDir(stored, facts); !s) return s;
        if (auto s = walk(rel, stored); !s) return s;
      } else if (info->type == platform::FileType::kFile) {
        auto in = src->OpenRead(rel);
        if (!in) {  // held locked by the running server
          if (unreadable != nullptr) unreadable->push_back(rel);
          continue;
        }
        if (auto s = (*writer)->AddOpenFile(stored, *in, facts); !s) return s;
      }
    }
    return Ok();
  };
  if (!failure) {
    if (auto s = walk("", ""); !s) failure = s.error();
    if (auto s = (*writer)->Close(); !s && !failure) failure = s.error();
  }
  if (auto s = file->Sync(); !s && !failure) failure = s.error();
  if (auto s = file->Close(); !s && !failure) failure = s.error();
  if (failure) {
    (void)dest_dir->Remove(dest_name);
    return Fail(*failure);
  }
  return Ok();
}

std::vector<LocalBackupEntry> SelectBackupsToDelete(const std::vector<LocalBackupEntry>& entries,
                                                    int keep) {
  keep = std::max(keep, 0);
  if (static_cast<size_t>(keep) >= entries.size()) return {};
  std::vector<LocalBackupEntry> sorted = entries;
  std::ranges::sort(sorted, [](const LocalBackupEntry& a, const LocalBackupEntry& b) {
    if (a.mod_time != b.mod_time) return a.mod_time > b.mod_time;
    return a.name > b.name;
  });
  std::vector<LocalBackupEntry> out(sorted.begin() + keep, sorted.end());
  std::ranges::reverse(out);
  return out;
}

int PruneBackups(std::int64_t server_id, int keep) {
  auto dir = ScheduledBackupDir(server_id);
  if (!dir) return 0;
  auto entries = listZipBackups(*dir);
  if (!entries) return 0;
  int deleted = 0;
  for (const auto& e : SelectBackupsToDelete(*entries, keep)) {
    std::error_code ec;
    if (fs::remove(e.path, ec) && !ec) ++deleted;
  }
  return deleted;
}

Status validateBackupDestination(const platform::ConfinedDir& root, const std::string& rel) {
  auto parts = platform::SplitRelative(rel);
  if (!parts) return Fail(parts.error());
  std::string walked;
  for (const auto& p : *parts) {
    walked += (walked.empty() ? "" : "/") + p;
    auto info = root.Stat(walked);
    if (!info) {
      if (Is(info.error(), ErrNotFound)) return Ok();
      return Fail(info.error());
    }
    if (info->type == platform::FileType::kLink) {
      return Fail(fmt::format("backup conflicts with a symbolic link: {}", rel));
    }
  }
  return Ok();
}

Status ExtractZip(const std::string& archive_path, const std::string& dest) {
  {
    // Opened first so that a missing or unreadable archive changes nothing.
    auto probe = archive::List(archive_path, archive::Format::kZip, kRestoreLimits);
    if (!probe) return Fail(probe.error());
  }
  if (auto st = platform::MkdirAll(dest, platform::kSharedDirMode); !st) return st;
  std::error_code ec;
  auto st = fs::symlink_status(platform::PathFromUTF8(dest), ec);
  if (ec) return Fail(Error::FromErrno("examine " + dest, ec.value()));
  if (!fs::is_directory(st)) return Fail("backup destination must not be a symbolic link");
  auto root = platform::ConfinedDir::Open(dest);
  if (!root) return Fail(root.error());

  auto plan = planRestore(archive_path, *root);
  if (!plan) return Fail(plan.error());

  std::string staging;
  for (int attempt = 0; attempt < 100 && staging.empty(); ++attempt) {
    std::string name = std::string(kRestoreStagingPrefix) + base::HexLower(base::RandomBytes(6));
    if (root->Stat(name)) continue;
    if (auto s = root->MkdirAll(name, platform::kPrivateDirMode); !s) return s;
    staging = name;
  }
  if (staging.empty()) return Fail("cannot create a staging folder in " + dest);
  struct Cleanup {
    const platform::ConfinedDir& root;
    const std::string& name;
    ~Cleanup() { (void)root.RemoveAll(name); }
  } cleanup{*root, staging};

  size_t index = 0;
  auto unpacked = archive::ForEach(
      archive_path, archive::Format::kZip,
      [&](const archive::Entry& e, const archive::ReadContent& read) -> Status {
        auto name = localName(e.name);
        if (!name || name->empty()) return Ok();  // "./", left out of the plan
        if (index >= plan->size() || (*plan)[index].name != *name) {
          return Fail("the archive changed while it was restored");
        }
        const Planned& p = (*plan)[index++];
        std::string at = staging + "/" + p.name;
        if (p.dir) return root->MkdirAll(at, platform::kSharedDirMode);
        if (auto s = root->MkdirAll(parentOf(at), platform::kSharedDirMode); !s) return s;
        int mode = e.mode != 0 ? e.mode : platform::kSharedFileMode;
        auto out = root->Create(at, mode, /*exclusive=*/true);
        if (!out) return Fail(out.error());
        if (auto s = read([&](std::string_view bytes) { return out->WriteAll(bytes); }); !s) {
          return s;
        }
        if (auto s = out->SetMode(mode); !s) return s;
        if (e.mtime > 0) {
          if (auto s = out->SetModTime(e.mtime); !s) return s;
        }
        return out->Close();
      },
      kRestoreLimits);
  if (!unpacked) return unpacked;
  if (index != plan->size()) return Fail("the archive changed while it was restored");

  for (const auto& p : *plan) {
    if (auto s = validateBackupDestination(*root, p.name); !s) return s;
  }
  for (const auto& p : *plan) {
    if (p.dir) {
      if (auto s = root->MkdirAll(p.name, platform::kSharedDirMode); !s) return s;
      continue;
    }
    if (auto s = root->MkdirAll(parentOf(p.name), platform::kSharedDirMode); !s) return s;
    if (auto s = root->Rename(staging + "/" + p.name, p.name); !s) return s;
  }
  return Ok();
}

}  // namespace kv::local
