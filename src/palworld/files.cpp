#include "palworld/detail/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "base/crypto.h"
#include "base/strings.h"
#include "palworld/save.h"
#include "palworld/worlds.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/timezone.h"

namespace kv::palworld::detail {

namespace fs = std::filesystem;

namespace {

Error filesError(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return Error(fmt::format("{} {}: {}", what, p.string(), ec.message()));
}

// The entries of a folder sorted by name with their own (not followed) types; an error when the
// folder cannot be listed.
Result<std::vector<fs::directory_entry>> filesListing(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Fail(filesError("open", folder, ec));
  std::vector<fs::directory_entry> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(filesError("read", folder, ec));
    out.push_back(*it);
  }
  if (ec) return Fail(filesError("read", folder, ec));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  return out;
}

Status filesCopyInto(const fs::path& from, const fs::path& to) {
  auto entries = filesListing(from);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    std::error_code ec;
    auto st = e.symlink_status(ec);
    if (ec) return Fail(filesError("stat", e.path(), ec));
    fs::path target = to / e.path().filename();
    if (fs::is_directory(st)) {
      if (auto made = platform::MkdirAll(target.string(), platform::kSharedDirMode); !made)
        return made;
      if (auto copied = filesCopyInto(e.path(), target); !copied) return copied;
    } else if (fs::is_regular_file(st)) {
      if (auto copied = copyFile(e.path().string(), target.string()); !copied) return copied;
    }
  }
  return Ok();
}

}  // namespace

std::vector<std::string> subdirs(const std::string& folder) {
  std::vector<std::string> out;
  auto entries = filesListing(folder);
  if (!entries) return out;
  for (const auto& e : *entries) {
    std::error_code ec;
    if (fs::is_directory(e.symlink_status(ec)) && !ec) out.push_back(e.path().string());
  }
  return out;
}

std::vector<std::string> savFiles(const std::string& folder) {
  std::vector<std::string> out;
  auto entries = filesListing(folder);
  if (!entries) return out;
  for (const auto& e : *entries) {
    std::error_code ec;
    if (fs::is_directory(e.symlink_status(ec)) || ec) continue;
    if (base::ToLower(e.path().extension().string()) == ".sav") out.push_back(e.path().string());
  }
  return out;
}

bool hasAnyWorld(const std::string& folder) {
  auto dirs = subdirs(folder);
  return std::any_of(dirs.begin(), dirs.end(),
                     [](const auto& d) { return LooksLikeWorldFolder(d); });
}

std::int64_t dirSize(const std::string& folder) {
  std::int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code st_ec;
    if (!fs::is_regular_file(it->symlink_status(st_ec)) || st_ec) continue;
    auto size = it->file_size(st_ec);
    if (!st_ec) total += static_cast<std::int64_t>(size);
  }
  return total;
}

Status copyFile(const std::string& from, const std::string& to) {
  // Each end is opened beneath its folder: a link in either place is refused rather than
  // followed, and a pipe never holds the copy.
  fs::path f(from), t(to);
  auto src_dir = platform::ConfinedDir::Open(f.parent_path().string());
  if (!src_dir) return Fail(src_dir.error());
  auto in = src_dir->OpenRead(f.filename().string());
  if (!in) return Fail(in.error());
  auto dst_dir = platform::ConfinedDir::Open(t.parent_path().string());
  if (!dst_dir) return Fail(dst_dir.error());
  auto out = dst_dir->Create(t.filename().string(), platform::kSharedFileMode);
  if (!out) return Fail(out.error());
  std::string buf(256 * 1024, '\0');
  for (;;) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (auto st = out->WriteAll(std::string_view(buf.data(), *n)); !st) return st;
  }
  return out->Close();
}

Status copyTree(const std::string& from, const std::string& to) {
  if (auto made = platform::MkdirAll(to, platform::kSharedDirMode); !made) return made;
  return filesCopyInto(from, to);
}

Status renameOver(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Fail(fmt::format("rename {} {}: {}", from, to, ec.message()));
  return Ok();
}

std::string localStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm = platform::LocalTime(now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

Result<std::string> newBackupFolder(const std::string& server_folder, std::string_view prefix) {
  // Made beneath the server folder: a link planted as .kv-backup must not take the copies of
  // the saves elsewhere.
  auto server = platform::ConfinedDir::Open(server_folder);
  if (!server) return Fail(server.error());
  if (auto made = server->MkdirAll(".kv-backup", platform::kSharedDirMode); !made) return Fail(made.error());
  fs::path root = fs::path(server_folder) / ".kv-backup";
  std::string name = std::string(prefix) + localStamp();
  for (int n = 1;; ++n) {
    std::string leaf = n == 1 ? name : fmt::format("{}-{}", name, n);
    std::string rel = ".kv-backup/" + leaf;
    auto there = server->Stat(rel);
    if (there) continue;
    if (!Is(there.error(), ErrNotFound)) return Fail(there.error());
    if (auto made = server->MkdirAll(rel, platform::kSharedDirMode); !made) return Fail(made.error());
    return (root / leaf).string();
  }
}

std::string normalizeWorldGuid(std::string_view name) {
  std::string id = IsGuidText(name) ? std::string(name) : randomHex32();
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return id;
}

std::string randomHex32() {
  try {
    return base::HexLower(base::RandomBytes(16));
  } catch (const std::exception&) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return fmt::format("{:032X}", static_cast<std::uint64_t>(ns));
  }
}

std::string baseName(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace kv::palworld::detail
