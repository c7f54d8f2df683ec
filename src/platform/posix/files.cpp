#include "platform/files.h"
#include "platform/stdio_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "platform/confined.h"
#include "platform/posix/fd.h"

namespace kv::platform {

namespace fs = std::filesystem;

std::FILE* OpenFile(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

Status MkdirAll(const std::string& path, int mode) {
  std::string cur;
  for (const auto& part : fs::path(path)) {
    cur = (fs::path(cur) / part).string();
    if (part == "/" || part.empty()) continue;
    if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno("mkdir " + cur, errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("mkdir " + path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno("mkdir " + path, ENOTDIR));
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadFileStart(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("read " + path, err));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

namespace {
Status writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write " + name, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string tempName(const std::string& pattern) {
  auto b = base::RandomBytes(4);
  unsigned long r = (static_cast<unsigned long>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  std::string name = pattern;
  auto star = name.find('*');
  if (star == std::string::npos) return name + std::to_string(r);
  return name.replace(star, 1, std::to_string(r));
}
}  // namespace

Status WriteFileMode(const std::string& path, std::string_view data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  Status st = writeAll(fd, data, path);
  if (::close(fd) != 0 && st) st = Fail(Error::FromErrno("close " + path, errno));
  return st;
}

Status CopyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Error::FromErrno("open " + from, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return Fail(Error::FromErrno("stat " + from, err));
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(Error::FromErrno("open " + to, err));
  }
  char buf[64 * 1024];
  Status result = Ok();
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Fail(Error::FromErrno("read " + from, errno));
      break;
    }
    if (n == 0) break;
    result = writeAll(out, std::string_view(buf, static_cast<size_t>(n)), to);
    if (!result) break;
  }
  ::close(in);
  if (::close(out) != 0 && result) result = Fail(Error::FromErrno("close " + to, errno));
  return result;
}

Status AtomicWrite(const std::string& path, std::string_view bytes,
                   const AtomicWriteOptions& opts) {
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = (dir / tempName(opts.temp_pattern)).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opts.mode);
    if (fd < 0 && errno != EEXIST)
      return Fail(Error::FromErrno("create temporary file in " + dir.string(), errno));
  }
  if (fd < 0) return Fail(Error::FromErrno("create temporary file in " + dir.string(), EEXIST));
  // The umask may have narrowed the rights; the data file must carry exactly `mode`.
  ::fchmod(fd, static_cast<mode_t>(opts.mode));
  Status st = writeAll(fd, bytes, tmp);
  if (st && opts.sync && ::fsync(fd) != 0) st = Fail(Error::FromErrno("sync " + tmp, errno));
  if (::close(fd) != 0 && st) st = Fail(Error::FromErrno("close " + tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = Fail(Error::FromErrno("rename " + tmp + " → " + path, errno));
  }
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Result<std::chrono::system_clock::time_point> ModTime(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return Fail(Error("stat " + path + ": " + ec.message()));
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(t));
}

Status RenameReplacing(const std::string& from, const std::string& to, bool) {
  if (::rename(from.c_str(), to.c_str()) == 0) return Ok();
  return Fail(Error::FromErrno("rename " + from + " → " + to, errno));
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return Ok();
    }
    err = errno;
  }
  Error e = Error::FromErrno("rename " + from + " → " + to, err);
  if (err == EEXIST) return Fail(Error(e.What(), &ErrExists));
  return Fail(e);
}

namespace {
Result<int> openLockFile(const std::string& lock_path) {
  auto dir = fs::path(lock_path).parent_path();
  if (!dir.empty()) {
    if (auto st = MkdirAll(dir.string(), 0700); !st) return Fail(st.error());
  }
  // A link in the lock file's place (planted in a server folder) is refused, never followed.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + lock_path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error("open " + lock_path + ": not a regular file", &ErrOutsideFolder));
  }
  return fd;
}


Error lockViolation(const std::string& lock_path) {
  return Error("lock " + lock_path + ": held by another process", &ErrLockViolation);
}
}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& lock_path, Options opts) {
  auto fd = openLockFile(lock_path);
  if (!fd) return Fail(fd.error());
  FileLock lock{NativeHandle(*fd)};
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  for (;;) {
    int err = posix::TryLockFirstByte(*fd);
    if (err == 0) return lock;
    if (err != EAGAIN && err != EACCES) return Fail(Error::FromErrno("lock " + lock_path, err));
    if (std::chrono::steady_clock::now() >= deadline) return Fail(lockViolation(lock_path));
    std::this_thread::sleep_for(opts.retry);
  }
}

bool FileLock::HeldElsewhere(const std::string& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

Result<FileLock> FileLock::TryAcquire(const std::string& lock_path) {
  return Acquire(lock_path, Options{.timeout = std::chrono::milliseconds(0)});
}

}  // namespace kv::platform
