// Confined access: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it,
// else a walk that opens one component at a time with O_NOFOLLOW. Final names are handled by
// the *at calls on the folder that holds them, which never follow a link in the last step.
#include "platform/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/crypto.h"
#include "platform/posix/fd.h"

namespace kv::platform {

using posix::FdOf;

namespace {

Error sysError(std::string_view what, const std::string& path, int err) {
  return Error::FromErrno(std::string(what) + " " + path, err);
}

Error outside(std::string_view what, const std::string& path) {
  return Error(std::string(what) + " " + path + ": " + ErrOutsideFolder.name, &ErrOutsideFolder);
}

FileType typeOf(mode_t m) {
  if (S_ISREG(m)) return FileType::kFile;
  if (S_ISDIR(m)) return FileType::kDir;
  return FileType::kLink;
}

FileInfo infoOf(const struct stat& st) {
  return {.type = typeOf(st.st_mode),
          .size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0,
          .mode = static_cast<int>(st.st_mode & 07777),
          .mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec),
          .volume = static_cast<std::uint64_t>(st.st_dev),
          .index = static_cast<std::uint64_t>(st.st_ino)};
}

std::string joinParts(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

long openat2(int dirfd, const std::string& path, std::uint64_t flags) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
}

// Opens `name` beneath `at` for writing as a regular file only: never through a link, never a
// pipe or device (non-blocking, so one swapped in after the look cannot hold the open), with
// `exclusive` refusing one that exists (ErrExists). `verb` and `shown` name it in errors.
Result<NativeHandle> openRegularForWrite(int at, const char* name, std::string_view verb,
                                         const std::string& shown, int flags, int mode,
                                         bool exclusive) {
  struct stat before {};
  if (::fstatat(at, name, &before, AT_SYMLINK_NOFOLLOW) == 0) {
    if (exclusive) return Fail(Error(sysError(verb, shown, EEXIST).What(), &ErrExists));
    if (S_ISDIR(before.st_mode)) return Fail(sysError(verb, shown, EISDIR));
    if (!S_ISREG(before.st_mode)) return Fail(outside(verb, shown));
  }
  int fd = ::openat(at, name, flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    static_cast<mode_t>(mode));
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return Fail(outside(verb, shown));
    if (err == EEXIST) return Fail(Error(sysError(verb, shown, err).What(), &ErrExists));
    return Fail(sysError(verb, shown, err));
  }
  NativeHandle h(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(outside(verb, shown));
  return h;
}

}  // namespace

Result<std::vector<std::string>> SplitRelative(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) {
    return Fail(Error::FromErrno(std::string(rel), EINVAL));
  }
  if (rel.starts_with('/')) return Fail(outside("resolve", std::string(rel)));
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && rel[i] != '/') continue;
    std::string_view p = rel.substr(start, i - start);
    start = i + 1;
    if (p.empty() || p == ".") continue;
    if (p == "..") return Fail(outside("resolve", std::string(rel)));
    parts.emplace_back(p);
  }
  return parts;
}

Result<FileInfo> StatPath(const std::string& path, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Fail(sysError("stat", path, errno));
  return infoOf(st);
}

// --- File ---

Result<size_t> File::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(FdOf(h_), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(sysError("read", name_, errno));
  }
}

Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(FdOf(h_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", name_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status File::Sync() {
  if (::fsync(FdOf(h_)) != 0) return Fail(sysError("sync", name_, errno));
  return Ok();
}

Status File::SetMode(int mode) {
  if (::fchmod(FdOf(h_), static_cast<mode_t>(mode)) != 0) {
    return Fail(sysError("chmod", name_, errno));
  }
  return Ok();
}

Status File::SetModTime(std::int64_t unix_seconds) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unix_seconds), 0}};
  if (::futimens(FdOf(h_), times) != 0) return Fail(sysError("set time of", name_, errno));
  return Ok();
}

Status File::Seek(std::uint64_t offset) {
  if (::lseek(FdOf(h_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Fail(sysError("seek", name_, errno));
  }
  return Ok();
}

Result<FileInfo> File::Stat() const {
  struct stat st {};
  if (::fstat(FdOf(h_), &st) != 0) return Fail(sysError("stat", name_, errno));
  return infoOf(st);
}

Status File::Close() {
  int fd = static_cast<int>(h_.Release());
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Fail(sysError("close", name_, errno));
  return Ok();
}

// --- ConfinedDir ---

Result<ConfinedDir> ConfinedDir::Open(const std::string& path, Resolver resolver) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", path, errno));
  NativeHandle root(fd);
  bool beneath = false;
  if (resolver == Resolver::kBest) {
    // A kernel without openat2, or a sandbox that forbids it, leaves the walk.
    long probe = openat2(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (probe >= 0) {
      ::close(static_cast<int>(probe));
      beneath = true;
    }
  }
  std::string clean = path;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return ConfinedDir(std::move(root), std::move(clean), beneath);
}

Result<ConfinedDir> ConfinedDir::Sub(std::string_view rel) const {
  auto parts = SplitRelative(rel);
  if (!parts) return Fail(parts.error());
  auto d = openDir(*parts);
  if (!d) return Fail(d.error());
  return ConfinedDir(std::move(*d), Join(rel), beneath_);
}

std::string ConfinedDir::Join(std::string_view rel) const {
  if (rel.empty() || rel == ".") return path_;
  return path_ + (path_.ends_with('/') ? "" : "/") + std::string(rel);
}

Result<NativeHandle> ConfinedDir::openDir(const std::vector<std::string>& parts) const {
  const int root = FdOf(*root_);
  if (parts.empty()) {
    int fd = ::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(sysError("open", path_, errno));
    return NativeHandle(fd);
  }
  if (beneath_) {
    long fd = openat2(root, joinParts(parts, parts.size()), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return NativeHandle(fd);
    // Whatever went wrong, the walk below tells exactly which step and why.
  }
  NativeHandle cur;
  for (size_t i = 0; i < parts.size(); ++i) {
    int at = i == 0 ? root : FdOf(cur);
    int fd = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      std::string where = Join(joinParts(parts, i + 1));
      struct stat st {};
      if (::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          typeOf(st.st_mode) == FileType::kLink) {
        return Fail(outside("open", where));
      }
      return Fail(sysError("open", where, err));
    }
    cur.Reset(fd);
  }
  return cur;
}

Result<std::pair<NativeHandle, std::string>> ConfinedDir::parentOf(std::string_view rel) const {
  auto parts = SplitRelative(rel);
  if (!parts) return Fail(parts.error());
  if (parts->empty()) return Fail(Error::FromErrno("resolve " + path_, EINVAL));
  std::string last = std::move(parts->back());
  parts->pop_back();
  auto dir = openDir(*parts);
  if (!dir) return Fail(dir.error());
  return std::make_pair(std::move(*dir), std::move(last));
}

Result<FileInfo> ConfinedDir::Stat(std::string_view rel) const {
  auto parts = SplitRelative(rel);
  if (!parts) return Fail(parts.error());
  struct stat st {};
  if (parts->empty()) {
    if (::fstat(FdOf(*root_), &st) != 0) return Fail(sysError("stat", path_, errno));
    return infoOf(st);
  }
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  if (::fstatat(FdOf(p->first), p->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(sysError("stat", Join(rel), errno));
  }
  return infoOf(st);
}

Result<std::vector<DirEntry>> ConfinedDir::List(std::string_view rel) const {
  auto parts = SplitRelative(rel);
  if (!parts) return Fail(parts.error());
  auto dir = openDir(*parts);
  if (!dir) return Fail(dir.error());
  int fd = ::openat(FdOf(*dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", Join(rel), errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(sysError("list", Join(rel), err));
  }
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    FileType type = FileType::kLink;
    if (e->d_type == DT_REG) {
      type = FileType::kFile;
    } else if (e->d_type == DT_DIR) {
      type = FileType::kDir;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = typeOf(st.st_mode);
    }
    out.push_back({std::string(name), type});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(sysError("list", Join(rel), err));
  return out;
}

Status ConfinedDir::MkdirAll(std::string_view rel, int mode,
                             std::vector<std::string>* created) const {
  auto parts = SplitRelative(rel);
  if (!parts) return Fail(parts.error());
  // Always the walk: each folder is made and then entered without following a link.
  NativeHandle cur;
  for (size_t i = 0; i < parts->size(); ++i) {
    int at = i == 0 ? FdOf(*root_) : FdOf(cur);
    const char* name = (*parts)[i].c_str();
    std::string sub = joinParts(*parts, i + 1);
    bool made = ::mkdirat(at, name, static_cast<mode_t>(mode)) == 0;
    if (!made && errno != EEXIST) return Fail(sysError("mkdir", Join(sub), errno));
    if (made && created != nullptr) created->push_back(sub);
    int fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      struct stat st {};
      if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          typeOf(st.st_mode) == FileType::kLink) {
        return Fail(outside("mkdir", Join(sub)));
      }
      return Fail(sysError("mkdir", Join(sub), err));
    }
    cur.Reset(fd);
  }
  return Ok();
}

Result<File> ConfinedDir::OpenRead(std::string_view rel) const {
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  const int at = FdOf(p->first);
  const char* name = p->second.c_str();
  // Looked at first so that a device or a pipe is never opened at all.
  struct stat before {};
  if (::fstatat(at, name, &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(sysError("open", Join(rel), errno));
  }
  if (S_ISDIR(before.st_mode)) return Fail(sysError("open", Join(rel), EISDIR));
  if (!S_ISREG(before.st_mode)) return Fail(outside("open", Join(rel)));
  int fd = ::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return Fail(outside("open", Join(rel)));
    return Fail(sysError("open", Join(rel), err));
  }
  NativeHandle h(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != before.st_ino ||
      st.st_dev != before.st_dev) {
    return Fail(outside("open", Join(rel)));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return File(std::move(h), Join(rel));
}

Result<File> ConfinedDir::Create(std::string_view rel, int mode, bool exclusive) const {
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  auto h = openRegularForWrite(FdOf(p->first), p->second.c_str(), "create", Join(rel),
                               O_WRONLY | (exclusive ? O_EXCL : O_TRUNC), mode, exclusive);
  if (!h) return Fail(h.error());
  const int fd = static_cast<int>(h->Get());
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return File(std::move(*h), Join(rel));
}

Result<File> ConfinedDir::OpenAppend(std::string_view rel, int mode) const {
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  auto h = openRegularForWrite(FdOf(p->first), p->second.c_str(), "append to", Join(rel),
                               O_WRONLY | O_APPEND, mode, false);
  if (!h) return Fail(h.error());
  const int fd = static_cast<int>(h->Get());
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return File(std::move(*h), Join(rel));
}

Result<FileLock> ConfinedDir::TryLock(std::string_view rel) const {
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  auto h = openRegularForWrite(FdOf(p->first), p->second.c_str(), "lock", Join(rel), O_RDWR,
                               0600, false);
  if (!h) return Fail(h.error());
  if (int err = posix::TryLockFirstByte(static_cast<int>(h->Get())); err != 0) {
    if (err == EAGAIN || err == EACCES) {
      return Fail(Error("lock " + Join(rel) + ": held by another process", &ErrLockViolation));
    }
    return Fail(sysError("lock", Join(rel), err));
  }
  return FileLock(std::move(*h));
}

Result<std::pair<File, std::string>> ConfinedDir::CreateTemp(std::string_view dir,
                                                             std::string_view prefix,
                                                             int mode) const {
  auto parts = SplitRelative(dir);
  if (!parts) return Fail(parts.error());
  auto d = openDir(*parts);
  if (!d) return Fail(d.error());
  std::string base = joinParts(*parts, parts->size());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(prefix) + base::HexLower(base::RandomBytes(6));
    std::string rel = base.empty() ? name : base + "/" + name;
    int fd =
        ::openat(FdOf(*d), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(sysError("create temporary file in", Join(base), errno));
    }
    File f(NativeHandle(fd), Join(rel));
    // The process's mask must not narrow what the caller asked for.
    if (auto st = f.SetMode(mode); !st) {
      ::unlinkat(FdOf(*d), name.c_str(), 0);
      return Fail(st.error());
    }
    return std::make_pair(std::move(f), rel);
  }
  return Fail(sysError("create temporary file in", Join(base), EEXIST));
}

Result<std::string> ConfinedDir::CreateTempDir(std::string_view dir, std::string_view prefix,
                                               int mode) const {
  auto parts = SplitRelative(dir);
  if (!parts) return Fail(parts.error());
  auto d = openDir(*parts);
  if (!d) return Fail(d.error());
  std::string base = joinParts(*parts, parts->size());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(prefix) + base::HexLower(base::RandomBytes(6));
    if (::mkdirat(FdOf(*d), name.c_str(), static_cast<mode_t>(mode)) != 0) {
      if (errno == EEXIST) continue;
      return Fail(sysError("create temporary folder in", Join(base), errno));
    }
    return base.empty() ? name : base + "/" + name;
  }
  return Fail(sysError("create temporary folder in", Join(base), EEXIST));
}

Status ConfinedDir::Remove(std::string_view rel) const {
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  if (::unlinkat(FdOf(p->first), p->second.c_str(), 0) == 0) return Ok();
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::unlinkat(FdOf(p->first), p->second.c_str(), AT_REMOVEDIR) == 0) return Ok();
    err = errno;
  }
  return Fail(sysError("remove", Join(rel), err));
}

Status ConfinedDir::RemoveAll(std::string_view rel) const {
  auto info = Stat(rel);
  if (!info) {
    if (Is(info.error(), ErrNotFound)) return Ok();
    return Fail(info.error());
  }
  auto parts = SplitRelative(rel);
  if (!parts) return Fail(parts.error());
  if (parts->empty()) return Fail(sysError("remove", path_, EINVAL));
  std::string base = joinParts(*parts, parts->size());
  if (info->type == FileType::kDir) {
    auto entries = List(base);
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      if (auto st = RemoveAll(base + "/" + e.name); !st) return st;
    }
  }
  return Remove(base);
}

Status ConfinedDir::Rename(std::string_view from, std::string_view to) const {
  auto a = parentOf(from);
  if (!a) return Fail(a.error());
  auto b = parentOf(to);
  if (!b) return Fail(b.error());
  if (::renameat(FdOf(a->first), a->second.c_str(), FdOf(b->first), b->second.c_str()) != 0) {
    return Fail(Error::FromErrno("rename " + Join(from) + " → " + Join(to), errno));
  }
  return Ok();
}

Status ConfinedDir::RenameNoReplace(std::string_view from, std::string_view to) const {
  auto a = parentOf(from);
  if (!a) return Fail(a.error());
  auto b = parentOf(to);
  if (!b) return Fail(b.error());
  if (::renameat2(FdOf(a->first), a->second.c_str(), FdOf(b->first), b->second.c_str(),
                  RENAME_NOREPLACE) != 0) {
    int err = errno;
    auto e = Error::FromErrno("rename " + Join(from) + " → " + Join(to), err);
    if (err == EEXIST) return Fail(Error(e.What(), &ErrExists));
    return Fail(e);
  }
  return Ok();
}

Result<std::uint64_t> ConfinedDir::FreeSpace() const {
  struct statvfs st {};
  if (::fstatvfs(FdOf(*root_), &st) != 0) return Fail(sysError("free space of", path_, errno));
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

Status ConfinedDir::Symlink(std::string_view target, std::string_view rel) const {
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  if (::symlinkat(std::string(target).c_str(), FdOf(p->first), p->second.c_str()) != 0) {
    int err = errno;
    if (err == EEXIST) return Fail(Error(sysError("link", Join(rel), err).What(), &ErrExists));
    return Fail(sysError("link", Join(rel), err));
  }
  return Ok();
}

Result<std::string> ConfinedDir::ReadLink(std::string_view rel) const {
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(FdOf(p->first), p->second.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(sysError("read link", Join(rel), errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace kv::platform
