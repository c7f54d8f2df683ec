#include "install/detail/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "install/settings.h"
#include "platform/files.h"

namespace kv::install::detail {

namespace {

namespace fs = std::filesystem;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

enum class Kind { kZip, kSevenZip };

std::string_view labelOf(Kind k) { return k == Kind::kZip ? "zip" : "7z"; }

std::string archiveError(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return fmt::format("{}: {}", what, text ? text : "unreadable archive");
}

kv::Result<ArchivePtr> openArchive(Kind kind, const std::string& path) {
  ArchivePtr a(archive_read_new());
  if (!a) return Fail("cannot read archives");
  if (kind == Kind::kZip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_format_7zip(a.get());
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Fail(archiveError(a.get(), "open " + path));
  }
  return a;
}

// Text without trailing separators (the root stays as it is).
std::string trimTrailingSep(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return path.starts_with('/');
  return path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/';
}

bool hasDriveLetter(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// An archive name read with both separators: absolute, drive-letter and ".." names are unsafe.
bool unsafeName(std::string_view name) {
  if (name.starts_with('/') || hasDriveLetter(name)) return true;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/') continue;
    if (name.substr(start, i - start) == "..") return true;
    start = i + 1;
  }
  return false;
}

std::string slashed(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

struct Dest {
  std::string abs;       // lexical, for comparing names
  std::string resolved;  // links resolved, for comparing real places
};

struct Checked {
  std::string raw_name;
  std::string target;
  bool is_dir = false;
  bool is_symlink = false;
  std::string link_text;  // a symbolic link entry's target text
  int perm = 0644;
};

kv::Result<Checked> checkEntry(Kind kind, archive_entry* e, const Dest& dest) {
  auto label = labelOf(kind);
  const char* raw = archive_entry_pathname(e);
  if (!raw) raw = archive_entry_pathname_utf8(e);
  if (!raw) return Fail(fmt::format("{} entry has an unreadable name", label));
  Checked c;
  c.raw_name = raw;
  c.is_dir = archive_entry_filetype(e) == AE_IFDIR;
  c.is_symlink = archive_entry_filetype(e) == AE_IFLNK;
  c.perm = static_cast<int>(archive_entry_perm(e) & 0777);
  auto escapes = [&] {
    return Fail(fmt::format("{} entry escapes destination: {}", label, c.raw_name));
  };
  auto through_link = [&] {
    return Fail(fmt::format("{} entry escapes destination through a link: {}", label, c.raw_name));
  };

  std::string name = slashed(c.raw_name);
  if (unsafeName(name)) return escapes();
  c.target = trimTrailingSep((fs::path(dest.abs) / name).lexically_normal().string());
  if (!within(c.target, dest.abs)) return escapes();
  // A file cannot take the destination's own place, and its temporary file would land above it.
  if (c.target == dest.abs && !c.is_dir) return escapes();
  if (c.target != dest.abs && !tarParentWithin(dest.resolved, c.target)) return through_link();
  if (c.is_dir) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(c.target, ec))) {
      auto real = fs::canonical(c.target, ec);
      if (!ec && !within(real.string(), dest.resolved)) {
        return Fail(
            fmt::format("{} directory escapes destination through a link: {}", label, c.raw_name));
      }
    }
  }
  if (c.is_symlink) {
    const char* link = archive_entry_symlink(e);
    if (!link) link = archive_entry_symlink_utf8(e);
    c.link_text = link ? link : "";
    std::string l = slashed(c.link_text);
    if (l.starts_with('/') || hasDriveLetter(l)) return through_link();
    auto points_to =
        trimTrailingSep((fs::path(c.target).parent_path() / l).lexically_normal().string());
    if (!within(points_to, dest.abs)) return through_link();
  }
  if (const char* hard = archive_entry_hardlink(e)) {
    std::string h = slashed(hard);
    if (unsafeName(h)) return through_link();
    auto points_to = trimTrailingSep((fs::path(dest.abs) / h).lexically_normal().string());
    if (!within(points_to, dest.abs)) return through_link();
  }
  return c;
}

std::string capMessage(Kind kind, std::uint64_t cap) {
  return fmt::format("{} archive would extract more than {} bytes", labelOf(kind), cap);
}

// What one extraction has done so far, undone in reverse order when it fails.
class Undo {
 public:
  ~Undo() {
    if (committed_) {
      std::error_code ec;
      for (const auto& step : steps_) {
        if (step.kind == Step::kBackup) fs::remove(step.backup, ec);
      }
      return;
    }
    std::error_code ec;
    for (const auto& t : temps_) fs::remove(t, ec);
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      switch (it->kind) {
        case Step::kPlaced:
        case Step::kDir:
          fs::remove(it->path, ec);
          break;
        case Step::kBackup:
          fs::rename(it->backup, it->path, ec);
          break;
      }
    }
  }
  void Temp(std::string p) { temps_.push_back(std::move(p)); }
  void Dir(std::string p) { steps_.push_back({Step::kDir, std::move(p), {}}); }
  // `temp` now lives at `target`.
  void Placed(const std::string& temp, std::string target) {
    std::erase(temps_, temp);
    steps_.push_back({Step::kPlaced, std::move(target), {}});
  }
  // The file that was at `target` waits at `backup` until the extraction is over.
  void BackedUp(std::string target, std::string backup) {
    steps_.push_back({Step::kBackup, std::move(target), std::move(backup)});
  }
  void Commit() { committed_ = true; }

 private:
  struct Step {
    enum Kind { kDir, kPlaced, kBackup } kind;
    std::string path;
    std::string backup;
  };
  std::vector<std::string> temps_;
  std::vector<Step> steps_;
  bool committed_ = false;
};

// Moves an existing file at `target` aside to a reserved name in its folder.
Status backUp(const std::string& target, Undo& undo) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Ok();
  std::string name = (fs::path(target).parent_path() / ".kestrova-extract-XXXXXX").string();
  int fd = ::mkstemp(name.data());
  if (fd < 0) return Fail(Error::FromErrno("create temporary file for " + target, errno));
  ::close(fd);
  if (::rename(target.c_str(), name.c_str()) != 0) {
    int err = errno;
    ::unlink(name.c_str());
    return Fail(Error::FromErrno(fmt::format("rename {} → {}", target, name), err));
  }
  undo.BackedUp(target, name);
  return Ok();
}

// Creates `path` and its missing parents with `mode`, recording each folder it made.
Status mkdirTracked(const std::string& path, int mode, Undo& undo) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p(path); !p.empty(); p = p.parent_path()) {
    auto st = fs::status(p, ec);
    if (fs::is_directory(st)) break;
    if (fs::exists(st)) return Fail(Error::FromErrno("mkdir " + p.string(), ENOTDIR));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), static_cast<mode_t>(mode)) != 0) {
      if (errno == EEXIST && fs::is_directory(*it, ec)) continue;
      return Fail(Error::FromErrno("mkdir " + it->string(), errno));
    }
    undo.Dir(it->string());
  }
  return Ok();
}

// Writes `read` into a new ".kestrova-extract-*" file in `dir` with permission bits `perm`.
kv::Result<std::string> writeTemp(const ByteReader& read, const std::string& dir, int perm) {
  std::string tmpl = (fs::path(dir) / ".kestrova-extract-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(Error::FromErrno("create temporary file in " + dir, errno));
  auto fail = [&](Error err) -> kv::Result<std::string> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::move(err));
  };
  if (::fchmod(fd, static_cast<mode_t>(perm)) != 0) {
    return fail(Error::FromErrno("chmod " + tmpl, errno));
  }
  char buf[64 * 1024];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    for (size_t done = 0; done < *n;) {
      ssize_t w = ::write(fd, buf + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Error::FromErrno("write " + tmpl, errno));
      }
      done += static_cast<size_t>(w);
    }
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(Error::FromErrno("close " + tmpl, err));
  }
  return tmpl;
}

Status extract(Kind kind, const std::string& archive_path, const std::string& dest_in) {
  const auto cap = GetSettings().max_extract_bytes;
  auto a = openArchive(kind, archive_path);
  if (!a) return Fail(a.error());
  std::error_code ec;
  bool dest_existed = fs::exists(fs::symlink_status(dest_in, ec));
  auto dest = prepareArchiveDestination(dest_in);
  if (!dest) return Fail(dest.error());
  Dest d{dest->first, dest->second};
  Undo undo;
  if (!dest_existed) undo.Dir(d.abs);

  // First pass: every name, link and size is judged before anything is written.
  std::uint64_t declared = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(archiveError(a->get(), archive_path));
    auto c = checkEntry(kind, e, d);
    if (!c) return Fail(c.error());
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0) {
      declared += static_cast<std::uint64_t>(archive_entry_size(e));
      if (declared > cap) return Fail(capMessage(kind, cap));
    }
    if (archive_read_data_skip(a->get()) < ARCHIVE_WARN) {
      return Fail(archiveError(a->get(), archive_path));
    }
  }

  // Second pass: write every file to a temporary name; the renames come once all succeeded.
  a = openArchive(kind, archive_path);
  if (!a) return Fail(a.error());
  struct Pending {
    std::string temp, target;
  };
  std::vector<Pending> pending;
  std::uint64_t written = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(archiveError(a->get(), archive_path));
    auto c = checkEntry(kind, e, d);
    if (!c) return Fail(c.error());
    if (c->is_dir) {
      if (auto st = mkdirTracked(c->target, c->perm | 0700, undo); !st) return st;
      continue;
    }
    std::string parent = fs::path(c->target).parent_path().string();
    if (auto st = mkdirTracked(parent, 0755, undo); !st) return st;
    // A link is written as an ordinary file holding its data (the link text).
    bool link_text_sent = false;
    ByteReader reader = [&](char* buf, size_t n) -> kv::Result<size_t> {
      size_t got = 0;
      if (c->is_symlink) {
        if (link_text_sent) return size_t{0};
        link_text_sent = true;
        if (c->link_text.size() > n) return Fail(fmt::format("{} link too long", labelOf(kind)));
        c->link_text.copy(buf, c->link_text.size());
        got = c->link_text.size();
      } else {
        la_ssize_t r = archive_read_data(a->get(), buf, n);
        if (r < 0) return Fail(archiveError(a->get(), archive_path));
        got = static_cast<size_t>(r);
      }
      written += got;
      if (written > cap) return Fail(capMessage(kind, cap));
      return got;
    };
    int perm = c->perm != 0 ? c->perm : 0644;
    auto temp = writeTemp(reader, parent, perm);
    if (!temp) return Fail(temp.error());
    undo.Temp(*temp);
    pending.push_back({*temp, c->target});
  }
  for (const auto& p : pending) {
    if (auto st = backUp(p.target, undo); !st) return st;
    if (::rename(p.temp.c_str(), p.target.c_str()) != 0) {
      return Fail(Error::FromErrno(fmt::format("rename {} → {}", p.temp, p.target), errno));
    }
    undo.Placed(p.temp, p.target);
  }
  undo.Commit();
  return Ok();
}

}  // namespace

kv::Result<std::pair<std::string, std::string>> prepareArchiveDestination(const std::string& dest) {
  std::error_code ec;
  auto abs = fs::absolute(dest, ec);
  if (ec) return Fail(Error::FromErrno("resolve " + dest, ec.value()));
  std::string lexical = trimTrailingSep(abs.lexically_normal().string());
  if (auto st = platform::MkdirAll(lexical, 0755); !st) return Fail(st.error());
  auto resolved = fs::canonical(lexical, ec);
  if (ec) return Fail(Error::FromErrno("resolve " + lexical, ec.value()));
  return std::make_pair(lexical, resolved.string());
}

bool tarParentWithin(const std::string& resolved_root, const std::string& target) {
  fs::path dir = fs::path(target).parent_path();
  std::error_code ec;
  fs::path real;
  for (;;) {
    real = fs::canonical(dir, ec);
    if (!ec) break;
    std::error_code lec;
    auto st = fs::symlink_status(dir, lec);
    if (!lec && fs::is_symlink(st)) return false;  // a link whose target is missing
    if (ec != std::errc::no_such_file_or_directory) return false;
    fs::path up = dir.parent_path();
    if (up == dir || up.empty()) return false;
    dir = up;
  }
  if (!real.is_absolute()) return false;
  return within(trimTrailingSep(real.string()), resolved_root);
}

Status extractTarRegular(const ByteReader& read, const std::string& target, int perm) {
  auto temp = writeTemp(read, fs::path(target).parent_path().string(), perm);
  if (!temp) return Fail(temp.error());
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp->c_str());
    return Fail(Error::FromErrno(fmt::format("rename {} → {}", *temp, target), err));
  }
  return Ok();
}

Status unzip(const std::string& archive_path, const std::string& dest) {
  return extract(Kind::kZip, archive_path, dest);
}

Status extractSevenZip(const std::string& archive_path, const std::string& dest) {
  return extract(Kind::kSevenZip, archive_path, dest);
}

}  // namespace kv::install::detail
