#include "catalogue/detail/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/paths.h"

namespace kv::catalogue::detail {

namespace {

namespace fs = std::filesystem;

std::string filesSlashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string filesTrimTrailing(std::string s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
  return s;
}

// "C:" at the start: a drive, never a name below a folder.
bool filesHasDrive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

}  // namespace

namespace {

struct FilesJoined {
  std::string absolute;
  std::string relative;
};

std::optional<FilesJoined> filesJoin(const std::string& root, std::string_view rel_in) {
  std::string rel = filesTrimTrailing(filesSlashed(rel_in), "/");
  if (rel.starts_with('/') || filesHasDrive(rel) || root.empty()) return std::nullopt;
  std::error_code ec;
  fs::path abs_root = fs::absolute(platform::PathFromUTF8(root), ec);
  if (ec) return std::nullopt;
  abs_root = platform::PathFromUTF8(filesTrimTrailing(abs_root.lexically_normal().string(), "/"));
  if (abs_root.empty()) abs_root = "/";
  fs::path joined = (abs_root / rel).lexically_normal();
  std::string relative =
      filesTrimTrailing(joined.lexically_relative(abs_root).generic_string(), "/");
  // A first name that begins with two dots ("..data", "...") is refused, inside or not.
  if (relative.empty() || relative == "." || relative.starts_with("..") ||
      !platform::IsWithin(joined.string(), abs_root.string())) {
    return std::nullopt;
  }
  return FilesJoined{filesTrimTrailing(joined.string(), "/"), relative};
}

}  // namespace

std::pair<std::string, bool> safeJoin(const std::string& root, std::string_view rel) {
  auto joined = filesJoin(root, rel);
  if (!joined) return {"", false};
  return {joined->absolute, true};
}

std::optional<std::string> safeRelative(const std::string& root, std::string_view rel) {
  auto joined = filesJoin(root, rel);
  if (!joined) return std::nullopt;
  return joined->relative;
}

std::string sanitizeFileName(std::string_view name) {
  std::string s(base::TrimSpace(name));
  if (s.empty()) return s;
  for (char& c : s) {
    if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return filesTrimTrailing(std::move(s), ". ");
}

std::string sanitizeSegment(std::string_view name) {
  std::string s = filesTrimTrailing(sanitizeFileName(base::TrimSpace(name)), ". ");
  return s.empty() ? "Mod" : s;
}

std::string relToServer(const std::string& root, const std::string& path) {
  fs::path rel = platform::PathFromUTF8(path).lexically_normal().lexically_relative(
      platform::PathFromUTF8(root).lexically_normal());
  if (rel.empty()) return filesSlashed(path);
  return filesSlashed(rel.generic_string());
}

bool fileExists(const std::string& path) {
  auto info = platform::StatPath(path, /*follow_links=*/true);
  return info && info->type != platform::FileType::kDir;
}

std::string firstExisting(std::initializer_list<std::string> paths) {
  for (const auto& p : paths) {
    if (platform::StatPath(p, /*follow_links=*/true)) return p;
  }
  return "";
}

std::string commonZipRoot(const std::vector<archive::Entry>& entries) {
  std::string candidate;
  bool counted = false;
  for (const auto& e : entries) {
    std::string name = filesSlashed(e.name);
    const bool dir = e.type == archive::EntryType::kDir || name.ends_with('/');
    size_t first = name.find_first_not_of('/');
    if (first == std::string::npos) continue;
    name = filesTrimTrailing(name.substr(first), "/");
    auto slash = name.find('/');
    // A file at the top: there is no wrapper.
    if (slash == std::string::npos && !dir) return "";
    std::string segment = name.substr(0, slash);
    if (!counted) {
      candidate = segment;
      counted = true;
    } else if (segment != candidate) {
      return "";
    }
  }
  return counted ? candidate : "";
}

namespace {

// Links, devices and set-user or set-group entries have no place in a plugin archive.
Status filesRefuseOddEntries(const std::vector<archive::Entry>& entries) {
  for (const auto& e : entries) {
    std::string_view why;
    if (e.type == archive::EntryType::kSymlink || e.type == archive::EntryType::kHardlink) {
      why = "is a link";
    } else if (e.type == archive::EntryType::kOther) {
      why = "is neither a file nor a folder";
    } else if (e.set_id) {
      why = "has a set-user or set-group mode";
    }
    if (!why.empty()) {
      return Fail(Error(fmt::format("zip entry {}: {}", why, e.name), &archive::ErrUnsafeEntry));
    }
  }
  return Ok();
}

bool filesIsFolderEntry(const archive::Entry& e) {
  return e.type == archive::EntryType::kDir || filesSlashed(e.name).ends_with('/');
}

}  // namespace

Status copyIntoFolder(const std::string& from, const platform::ConfinedDir& dir,
                      const std::string& name) {
  auto in = platform::ConfinedDir::Open(platform::PathFromUTF8(from).parent_path().string());
  if (!in) return Fail(in.error());
  auto src = in->OpenRead(platform::PathFromUTF8(from).filename().string());
  if (!src) return Fail(src.error());
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash);
  auto made = dir.CreateTemp(folder, ".kvtmp-", platform::kSharedFileMode);
  if (!made) return Fail(made.error());
  auto& [out, temp] = *made;
  char buf[64 * 1024];
  Status copied = Ok();
  for (;;) {
    auto n = src->Read(buf, sizeof buf);
    if (!n) {
      copied = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (copied = out.WriteAll({buf, *n}); !copied) break;
  }
  auto closed = out.Close();
  if (copied && !closed) copied = closed;
  if (copied) copied = dir.Rename(temp, name);
  if (!copied) (void)dir.Remove(temp);
  return copied;
}

Result<platform::ConfinedDir> openBeneath(const std::string& root, const std::string& path) {
  auto top = platform::ConfinedDir::Open(root);
  if (!top) return Fail(top.error());
  auto rel = platform::InsideFolder(root, path);
  if (!rel) {
    // The server folder itself is no folder inside it.
    if (platform::PathFromUTF8(path).lexically_normal() ==
        platform::PathFromUTF8(root).lexically_normal())
      return top;
    return Fail(rel.error());
  }
  if (rel->empty() || *rel == ".") return top;
  if (auto st = top->MkdirAll(*rel, platform::kSharedDirMode); !st) return Fail(st.error());
  return top->Sub(*rel);
}

Result<std::vector<std::string>> extractMapped(const std::string& archive_path,
                                               const std::string& root, const std::string& base,
                                               const EntryTarget& target,
                                               const UnzipLimits& limits) {
  auto dir = openBeneath(root, base);
  if (!dir) return Fail(dir.error());
  return extractMapped(archive_path, *dir, target, limits);
}

Result<std::vector<std::string>> extractMapped(const std::string& archive_path,
                                               const platform::ConfinedDir& base_dir,
                                               const EntryTarget& target,
                                               const UnzipLimits& limits) {
  const std::string& base = base_dir.Path();
  auto entries = archive::List(archive_path, archive::Format::kZip, limits.limits);
  if (!entries) return Fail(entries.error());
  if (auto st = filesRefuseOddEntries(*entries); !st) return Fail(st.error());
  // Every place is decided, and checked, before anything is written.
  std::vector<std::optional<std::string>> places;
  places.reserve(entries->size());
  for (const auto& e : *entries) {
    if (filesIsFolderEntry(e)) {
      places.emplace_back();
      continue;
    }
    auto to = target(filesSlashed(e.name));
    if (to) {
      to = safeRelative(base, *to);
      if (!to) {
        return Fail(Error(fmt::format("zip entry escapes destination: {}", e.name),
                          &archive::ErrUnsafeEntry));
      }
    }
    places.push_back(std::move(to));
  }
  const platform::ConfinedDir* dir = &base_dir;
  auto staging = dir->CreateTempDir("", ".kvtmp-", platform::kPrivateDirMode);
  if (!staging) return Fail(staging.error());
  struct Cleanup {
    const platform::ConfinedDir& dir;
    const std::string& rel;
    ~Cleanup() { (void)dir.RemoveAll(rel); }
  } cleanup{*dir, *staging};
  size_t index = 0;
  auto st = archive::ForEach(
      archive_path, archive::Format::kZip,
      [&](const archive::Entry&, const archive::ReadContent& read) -> Status {
        const size_t i = index++;
        if (limits.ctx.Done()) return limits.ctx.Err();
        if (i >= places.size() || !places[i]) return Ok();
        auto file = dir->Create(*staging + "/" + std::to_string(i), platform::kSharedFileMode,
                                /*exclusive=*/true);
        if (!file) return Fail(file.error());
        auto copied = read([&](std::string_view piece) { return file->WriteAll(piece); });
        auto closed = file->Close();
        if (!copied) return copied;
        return closed;
      },
      limits.limits);
  if (!st) return Fail(st.error());
  if (index != places.size())
    return Fail(fmt::format("zip archive changed while it was read: {}", archive_path));
  std::vector<std::string> written;
  for (size_t i = 0; i < places.size(); ++i) {
    if (!places[i]) continue;
    const std::string& to = *places[i];
    if (auto slash = to.rfind('/'); slash != std::string::npos) {
      if (auto made = dir->MkdirAll(to.substr(0, slash), platform::kSharedDirMode); !made)
        return Fail(made.error());
    }
    if (auto moved = dir->Rename(*staging + "/" + std::to_string(i), to); !moved) {
      return Fail(moved.error());
    }
    written.push_back(to);
  }
  return written;
}

Status unzipStripWrapper(const std::string& archive_path, const std::string& dest,
                         const UnzipLimits& limits) {
  auto entries = archive::List(archive_path, archive::Format::kZip, limits.limits);
  if (!entries) return Fail(entries.error());
  if (auto st = filesRefuseOddEntries(*entries); !st) return st;
  if (auto st = platform::MkdirAll(dest, platform::kSharedDirMode); !st) return st;
  auto dir = platform::ConfinedDir::Open(dest);
  if (!dir) return Fail(dir.error());
  archive::ExtractOptions opts{.format = archive::Format::kZip,
                               .label = "zip",
                               .links = archive::Links::kAsFile,
                               .limits = limits.limits,
                               .ctx = limits.ctx};
  const std::string wrapper = commonZipRoot(*entries);
  if (wrapper.empty()) return archive::ExtractAllBeneath(archive_path, *dir, opts);

  // Unpacked beside the content first, then the wrapper's content moved into place.
  auto staging = dir->CreateTempDir("", ".kvtmp-", platform::kPrivateDirMode);
  if (!staging) return Fail(staging.error());
  struct Cleanup {
    const platform::ConfinedDir& dir;
    const std::string& rel;
    ~Cleanup() { (void)dir.RemoveAll(rel); }
  } cleanup{*dir, *staging};
  auto staged = dir->Sub(*staging);
  if (!staged) return Fail(staged.error());
  if (auto st = archive::ExtractAllBeneath(archive_path, *staged, opts); !st) return st;
  const std::string inner = *staging + "/" + wrapper;
  auto children = dir->List(inner);
  if (!children) return Fail(children.error());
  for (const auto& child : *children) {
    if (auto there = dir->Stat(child.name); there) {
      if (auto st = dir->RemoveAll(child.name); !st) return st;
    }
    if (auto st = dir->Rename(inner + "/" + child.name, child.name); !st) return st;
  }
  return Ok();
}

Status extractZipFile(const archive::ReadContent& read, const std::string& target) {
  fs::path t = platform::PathFromUTF8(target);
  if (auto st = platform::MkdirAll(t.parent_path().string(), platform::kSharedDirMode); !st)
    return st;
  auto dir = platform::ConfinedDir::Open(t.parent_path().string());
  if (!dir) return Fail(dir.error());
  auto file = dir->Create(t.filename().string(), platform::kSharedFileMode);
  if (!file) return Fail(file.error());
  auto copied = read([&](std::string_view piece) { return file->WriteAll(piece); });
  auto closed = file->Close();
  if (!copied) return copied;
  return closed;
}

}  // namespace kv::catalogue::detail
