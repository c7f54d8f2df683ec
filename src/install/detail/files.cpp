#include "install/detail/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/strings.h"
#include "install/detail/archive.h"
#include "install/detail/fetch.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/paths.h"

namespace kv::install::detail {

namespace {

namespace fs = std::filesystem;

Error fsError(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return Error::FromErrno(fmt::format("{} {}", what, p.string()), ec.value());
}

// Removes a file or a whole folder when it goes out of scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path p) : p_(std::move(p)) {}
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove_all(p_, ec);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  fs::path p_;
};

// Files an installer edits in place are configuration files.
constexpr std::size_t kMaxEditedFileBytes = 16 << 20;

std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Status copyTree(const fs::path& src, const fs::path& dst, const fs::path& rel) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(src / rel, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) return Fail(fsError("read folder", src / rel, ec));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    fs::path r = rel / name;
    fs::path from = src / r;
    fs::path to = dst / r;
    auto st = fs::symlink_status(from, ec);
    if (ec) return Fail(fsError("stat", from, ec));
    if (fs::is_directory(st)) {
      if (auto s = platform::MkdirAll(to.string(), platform::kSharedDirMode); !s) return s;
      if (auto s = copyTree(src, dst, r); !s) return s;
      continue;
    }
    if (auto s = platform::MkdirAll(to.parent_path().string(), platform::kSharedDirMode); !s)
      return s;
    if (auto s = platform::CopyFile(from.string(), to.string()); !s) return s;
  }
  return Ok();
}

}  // namespace

Status writeFileMode(const std::string& path, std::string_view data, int mode,
                     platform::ModeRule rule) {
  fs::path p = platform::PathFromUTF8(path);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  return platform::ReplaceInFolder(dir, p.filename().string(), data, mode, rule);
}

Status writeFileIfMissing(const std::string& path, std::string_view text, int mode) {
  std::error_code ec;
  auto st = fs::symlink_status(platform::PathFromUTF8(path), ec);
  if (!ec && fs::exists(st)) return Ok();
  return writeFileMode(path, text, mode);
}

Status replaceInFile(const std::string& path, std::string_view from, std::string_view to, int mode,
                     platform::ModeRule rule) {
  fs::path p = platform::PathFromUTF8(path);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  auto text = platform::ReadInFolder(dir, p.filename().string(), kMaxEditedFileBytes);
  if (!text) return Fail(text.error());
  std::string out;
  if (from.empty()) {
    out = *text;
  } else {
    size_t pos = 0;
    for (;;) {
      size_t hit = text->find(from, pos);
      if (hit == std::string::npos) break;
      out.append(*text, pos, hit - pos);
      out.append(to);
      pos = hit + from.size();
    }
    out.append(*text, pos, std::string::npos);
  }
  return writeFileMode(path, out, mode, rule);
}

Status copyDirContents(const std::string& src, const std::string& dst) {
  return copyTree(platform::PathFromUTF8(src), platform::PathFromUTF8(dst), fs::path());
}

Status downloadServerData(const Installer& in, const Context& ctx,
                          const std::string& server_data_dir, const Progress& progress) {
  fs::path parent = platform::PathFromUTF8(server_data_dir).parent_path();
  fs::path archive = parent / fmt::format("cfx-server-data_{}.zip", unixNanos());
  RemoveOnExit drop_archive(archive);
  fs::path scratch = parent / fmt::format("cfx-extract_{}", unixNanos());
  RemoveOnExit drop_scratch(scratch);

  std::string url = in.GetSettings().cfx_server_data_url +
                    "/citizenfx/cfx-server-data/archive/refs/heads/master.zip";
  if (auto st = downloadFile(in, ctx, url, archive.string(), progress, 0.8, 0.84); !st) return st;
  if (auto st = platform::MkdirAll(scratch.string(), platform::kSharedDirMode); !st) return st;
  if (auto st = unzip(in, archive.string(), scratch.string()); !st) return st;

  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(scratch, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Fail(fsError("read folder", scratch, ec));
  fs::path from = scratch;
  if (entries.size() == 1 && entries[0].is_directory(ec) && !entries[0].is_symlink(ec)) {
    from = entries[0].path();
  }
  return copyDirContents(from.string(), server_data_dir);
}

std::vector<std::int64_t> splitVersion(std::string_view v) {
  std::vector<std::int64_t> out;
  size_t start = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && v[i] != '.' && v[i] != '-' && v[i] != '_') continue;
    std::string_view piece = v.substr(start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    bool digits =
        std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::int64_t n = 0;
    if (digits) {
      if (auto parsed = base::ParseInt(piece)) n = *parsed;
    }
    out.push_back(n);
  }
  return out;
}

int compareVersion(std::string_view a, std::string_view b) {
  auto x = splitVersion(a);
  auto y = splitVersion(b);
  size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    std::int64_t p = i < x.size() ? x[i] : 0;
    std::int64_t q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q ? 1 : -1;
  }
  return 0;
}

namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

// The volume at the start of a Windows-form path: "C:" or "\\server\share"; "" for none.
std::string_view volumeName(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    return p.substr(0, 2);
  }
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
    size_t server_end = 2;
    while (server_end < p.size() && !isSep(p[server_end])) ++server_end;
    if (server_end + 1 >= p.size()) return "";
    size_t share_end = server_end + 1;
    while (share_end < p.size() && !isSep(p[share_end])) ++share_end;
    if (share_end == server_end + 1) return "";
    return p.substr(0, share_end);
  }
  return "";
}

// Redundant separators and "." elements removed, ".." resolved where it can be.
std::string cleanPath(std::string_view p) {
  std::string_view vol = volumeName(p);
  std::string_view rest = p.substr(vol.size());
  bool rooted = !rest.empty() && isSep(rest[0]);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && !isSep(rest[i])) continue;
    std::string_view e = rest.substr(start, i - start);
    start = i + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(e);
  }
  std::string out(vol);
  if (rooted) out.push_back(rest[0]);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(rooted ? rest[0] : '/');
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

kv::Result<std::string> plainInstallBase(const std::string& root) {
  std::string base = (platform::PathFromUTF8(root) / "Kestrova Servers").string();
  std::error_code ec;
  bool usable =
      fs::is_directory(platform::PathFromUTF8(base), ec)
          ? platform::CanCreateIn(base)
          : fs::is_directory(platform::PathFromUTF8(root), ec) && platform::CanCreateIn(root);
  if (usable && base::IsPrintableASCII(base)) return base;
  return Fail(fmt::format(
      "FiveM/RedM servers need a folder whose path is plain ASCII, and none can be suggested "
      "here: the home folder's path is not plain ASCII and {} cannot be written. Choose a folder "
      "whose path has only plain ASCII characters.",
      root));
}

bool isDriveRoot(std::string_view path) {
  std::string cleaned = cleanPath(path);
  std::string_view vol = volumeName(cleaned);
  if (vol.empty()) return cleaned == "\\" || cleaned == "/";
  std::string_view rest = std::string_view(cleaned).substr(vol.size());
  return rest.empty() || rest == "\\" || rest == "/";
}

std::string safeName(std::string_view name) {
  std::string lowered = base::ToLower(base::TrimSpace(name));
  std::string out;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('-');
    }
  }
  size_t b = out.find_first_not_of("-_.");
  if (b == std::string::npos) return "server";
  size_t e = out.find_last_not_of("-_.");
  return out.substr(b, e - b + 1);
}

}  // namespace kv::install::detail
