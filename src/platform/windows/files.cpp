#include "platform/files.h"
#include "platform/stdio_file.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "platform/windows/win.h"

namespace kv::platform {

namespace fs = std::filesystem;

namespace {

HANDLE openRead(const std::string& path) {
  return ::CreateFileW(win::WidePath(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

Status writeAll(HANDLE h, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), want, &put, nullptr)) {
      return Fail(win::LastError("write " + name));
    }
    bytes.remove_prefix(put);
  }
  return Ok();
}

Result<std::string> readUpTo(const std::string& path, size_t limit) {
  HANDLE h = openRead(path);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::LastError("open " + path));
  NativeHandle owned = win::Own(h);
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(sizeof buf, limit - out.size()));
    if (!::ReadFile(h, buf, want, &got, nullptr)) return Fail(win::LastError("read " + path));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

std::string tempName(const std::string& pattern) {
  auto b = base::RandomBytes(4);
  unsigned long r = (static_cast<unsigned long>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  std::string name = pattern;
  auto star = name.find('*');
  if (star == std::string::npos) return name + std::to_string(r);
  return name.replace(star, 1, std::to_string(r));
}

// Creates a file for writing: owner-only when `mode` leaves everyone else out.
HANDLE createFile(const std::string& path, DWORD disposition, int mode) {
  win::OwnerOnly owner;
  SECURITY_ATTRIBUTES* sa = win::OwnerOnlyMode(mode) ? owner.Attributes() : nullptr;
  DWORD attrs = (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  return ::CreateFileW(win::WidePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, sa,
                       disposition, attrs, nullptr);
}

}  // namespace

std::FILE* OpenFile(const std::string& path, const char* mode) {
  std::string m;
  bool exclusive = false;
  for (const char* c = mode; *c != '\0'; ++c) {
    if (*c == 'x') {
      exclusive = true;
    } else {
      m += *c;
    }
  }
  std::wstring wide = win::WidePath(path);
  if (!exclusive) return ::_wfopen(wide.c_str(), win::Widen(m).c_str());
  // The C library of the system knows no "x": the file is created exclusively first.
  int flags = _O_CREAT | _O_EXCL | (m.find('+') != std::string::npos ? _O_RDWR : _O_WRONLY) |
              (m.find('b') != std::string::npos ? _O_BINARY : _O_TEXT);
  int fd = ::_wsopen(wide.c_str(), flags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* f = ::_fdopen(fd, m.c_str());
  if (f == nullptr) ::_close(fd);
  return f;
}

Status MkdirAll(const std::string& path, int mode) {
  std::error_code ec;
  fs::path p = win::PathOf(path);
  if (fs::is_directory(p, ec)) return Ok();
  fs::path parent = p.parent_path();
  if (!parent.empty() && parent != p && !fs::is_directory(parent, ec)) {
    if (auto st = MkdirAll(parent.string(), mode); !st) return st;
  }
  win::OwnerOnly owner;
  SECURITY_ATTRIBUTES* sa = win::OwnerOnlyMode(mode) ? owner.Attributes() : nullptr;
  if (!::CreateDirectoryW(win::WidePath(path).c_str(), sa)) {
    DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return Fail(win::FromCode("mkdir " + path, err));
  }
  if (!fs::is_directory(p, ec)) return Fail("mkdir " + path + ": not a folder");
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) { return readUpTo(path, SIZE_MAX); }

Result<std::string> ReadFileStart(const std::string& path, size_t n) { return readUpTo(path, n); }

Status WriteFileMode(const std::string& path, std::string_view data, int mode) {
  HANDLE h = createFile(path, OPEN_ALWAYS, mode);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::LastError("open " + path));
  NativeHandle owned = win::Own(h);
  if (!::SetEndOfFile(h)) return Fail(win::LastError("truncate " + path));
  return writeAll(h, data, path);
}

Status CopyFile(const std::string& from, const std::string& to) {
  // CopyFileW carries the attributes (the read-only one is the write bit here).
  if (!::CopyFileW(win::WidePath(from).c_str(), win::WidePath(to).c_str(), FALSE)) {
    return Fail(win::LastError("copy " + from + " → " + to));
  }
  return Ok();
}

Status AtomicWrite(const std::string& path, std::string_view bytes,
                   const AtomicWriteOptions& opts) {
  fs::path dir = win::PathOf(path).parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = (dir / tempName(opts.temp_pattern)).string();
    // Writable while it is written: the read-only attribute comes with the rename.
    h = createFile(tmp, CREATE_NEW, opts.mode | 0200);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
      return Fail(win::LastError("create temporary file in " + dir.string()));
    }
  }
  if (h == INVALID_HANDLE_VALUE) return Fail("create temporary file in " + dir.string());
  NativeHandle owned = win::Own(h);
  Status st = writeAll(h, bytes, tmp);
  if (st && opts.sync && !::FlushFileBuffers(h)) st = Fail(win::LastError("sync " + tmp));
  owned.Reset();
  if (st) st = RenameReplacing(tmp, path, opts.sync);
  if (!st) {
    ::DeleteFileW(win::WidePath(tmp).c_str());
  } else if ((opts.mode & 0200) == 0) {
    ::SetFileAttributesW(win::WidePath(path).c_str(), FILE_ATTRIBUTE_READONLY);
  }
  return st;
}

Result<std::chrono::system_clock::time_point> ModTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(win::WidePath(path).c_str(), GetFileExInfoStandard, &data)) {
    return Fail(win::LastError("stat " + path));
  }
  // 100-nanosecond steps since 1601.
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime)
                                 << 32) |
                                data.ftLastWriteTime.dwLowDateTime) -
      116444736000000000LL;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ticks * 100)));
}

Status RenameReplacing(const std::string& from, const std::string& to, bool write_through) {
  // A reader that has the file open at this moment bars its replacement on Windows, even one
  // that lets it be deleted (a client reading the daemon's address as the daemon writes it), and
  // so does another replacement of it under way (two downloads to one file): both last moments,
  // so the rename is tried again for a while.
  for (auto waited = std::chrono::milliseconds(0);; waited += std::chrono::milliseconds(10)) {
    if (::MoveFileExW(win::WidePath(from).c_str(), win::WidePath(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | (write_through ? MOVEFILE_WRITE_THROUGH : 0))) {
      return Ok();
    }
    DWORD code = ::GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) ||
        waited >= std::chrono::seconds(2)) {
      return Fail(win::FromCode("rename " + from + " → " + to, code));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces.
  if (::MoveFileExW(win::WidePath(from).c_str(), win::WidePath(to).c_str(), 0)) return Ok();
  DWORD err = ::GetLastError();
  Error e = win::FromCode("rename " + from + " → " + to, err);
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
    return Fail(Error(e.What(), &ErrExists));
  }
  return Fail(e);
}

namespace {

Result<NativeHandle> openLockFile(const std::string& lock_path) {
  auto dir = win::PathOf(lock_path).parent_path();
  if (!dir.empty()) {
    if (auto st = MkdirAll(dir.string(), 0700); !st) return Fail(st.error());
  }
  win::OwnerOnly owner;
  HANDLE h = ::CreateFileW(win::WidePath(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           owner.Attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::LastError("open " + lock_path));
  // The byte the lock covers, so that HeldElsewhere can read it (see there).
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h, &size) && size.QuadPart == 0) {
    DWORD put = 0;
    OVERLAPPED at_start{};
    ::WriteFile(h, "\n", 1, &put, &at_start);
  }
  return win::Own(h);
}

// Exclusive, failing at once, one byte: ERROR_SUCCESS, or the error (ERROR_LOCK_VIOLATION
// when another handle holds it).
DWORD tryLockByte(HANDLE h) {
  OVERLAPPED ov{};
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    return ERROR_SUCCESS;
  }
  return ::GetLastError();
}

Error lockViolation(const std::string& lock_path) {
  return Error("lock " + lock_path + ": held by another process", &ErrLockViolation);
}

}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& lock_path, Options opts) {
  auto h = openLockFile(lock_path);
  if (!h) return Fail(h.error());
  HANDLE raw = win::HandleOf(*h);
  FileLock lock{std::move(*h)};
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  for (;;) {
    DWORD err = tryLockByte(raw);
    if (err == ERROR_SUCCESS) return lock;
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      return Fail(win::FromCode("lock " + lock_path, err));
    }
    if (std::chrono::steady_clock::now() >= deadline) return Fail(lockViolation(lock_path));
    std::this_thread::sleep_for(opts.retry);
  }
}

Result<FileLock> FileLock::TryAcquire(const std::string& lock_path) {
  return Acquire(lock_path, Options{.timeout = std::chrono::milliseconds(0)});
}

// An exclusive lock bars other handles from reading its byte, so a read asks about the lock
// without taking it. The lock files hold that byte (openLockFile writes it); only an empty
// one, which no lock of this program has held, is asked by taking a shared lock for a moment.
bool FileLock::HeldElsewhere(const std::string& lock_path) {
  HANDLE h = ::CreateFileW(win::WidePath(lock_path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  NativeHandle owned = win::Own(h);
  char byte = 0;
  DWORD got = 0;
  OVERLAPPED at_start{};
  if (!::ReadFile(h, &byte, 1, &got, &at_start)) return ::GetLastError() == ERROR_LOCK_VIOLATION;
  if (got == 1) return false;
  OVERLAPPED ov{};
  if (!::LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return true;
  ::UnlockFileEx(h, 0, 1, 0, &ov);
  return false;
}

}  // namespace kv::platform
