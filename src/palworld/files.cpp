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
#include "platform/paths.h"
#include "platform/timezone.h"

namespace kv::palworld::detail {

namespace fs = std::filesystem;

namespace {

bool isSav(std::string_view name) {
  return base::ToLower(platform::PathFromUTF8(std::string(name)).extension().string()) == ".sav";
}

}  // namespace

Result<std::vector<platform::DirEntry>> listSorted(const platform::ConfinedDir& dir,
                                                   std::string_view rel) {
  auto entries = dir.List(rel);
  if (!entries) return Fail(entries.error());
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

std::vector<std::string> savNames(const platform::ConfinedDir& dir, std::string_view rel) {
  std::vector<std::string> out;
  auto entries = listSorted(dir, rel);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.type == platform::FileType::kFile && isSav(e.name)) out.push_back(e.name);
  }
  return out;
}

Result<std::string> readConfined(const platform::ConfinedDir& dir, std::string_view rel,
                                 std::size_t max) {
  auto in = dir.OpenRead(rel);
  if (!in) return Fail(in.error());
  std::string out;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (out.size() + *n > max) {
      return Fail(fmt::format("{} is larger than {} bytes", dir.Join(rel), max));
    }
    out.append(buf.data(), *n);
  }
  return out;
}

Status writeConfined(const platform::ConfinedDir& dir, std::string_view rel,
                     std::string_view bytes) {
  auto f = dir.Create(rel, platform::kSharedFileMode);
  if (!f) return Fail(f.error());
  Status written = f->WriteAll(bytes);
  Status closed = f->Close();
  return written ? closed : written;
}

Status copyConfined(const platform::ConfinedDir& from, std::string_view from_rel,
                    const platform::ConfinedDir& to, std::string_view to_rel) {
  auto in = from.OpenRead(from_rel);
  if (!in) return Fail(in.error());
  auto out = to.Create(to_rel, platform::kSharedFileMode);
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

Status copyTreeConfined(const platform::ConfinedDir& from, const platform::ConfinedDir& to) {
  auto entries = listSorted(from, "");
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.type == platform::FileType::kDir) {
      if (auto made = to.MkdirAll(e.name, platform::kSharedDirMode); !made) return made;
      auto sub_from = from.Sub(e.name);
      if (!sub_from) return Fail(sub_from.error());
      auto sub_to = to.Sub(e.name);
      if (!sub_to) return Fail(sub_to.error());
      if (auto copied = copyTreeConfined(*sub_from, *sub_to); !copied) return copied;
    } else if (e.type == platform::FileType::kFile) {
      if (auto copied = copyConfined(from, e.name, to, e.name); !copied) return copied;
    }
  }
  return Ok();
}

std::vector<std::string> subdirs(const std::string& folder) {
  std::vector<std::string> out;
  auto dir = platform::ConfinedDir::Open(folder);
  if (!dir) return out;
  auto entries = listSorted(*dir, "");
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.type == platform::FileType::kDir)
      out.push_back((platform::PathFromUTF8(folder) / e.name).string());
  }
  return out;
}

std::vector<std::string> savFiles(const std::string& folder) {
  std::vector<std::string> out;
  auto dir = platform::ConfinedDir::Open(folder);
  if (!dir) return out;
  for (const auto& name : savNames(*dir, ""))
    out.push_back((platform::PathFromUTF8(folder) / name).string());
  return out;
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
  fs::path root = platform::PathFromUTF8(server_folder) / ".kv-backup";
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
