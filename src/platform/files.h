// File primitives: folders, whole-file reads, atomic replacement and exclusive lock files.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_modes.h"
#include "platform/native_handle.h"

namespace kv::platform {

// "file exists": the target of an operation that never replaces is already taken.
using kv::ErrExists;

// Creates `path` and its missing parents with `mode`.
Status MkdirAll(const std::string& path, FileMode mode = kPrivateDirMode);
// The whole file; a missing file is an error of kind ErrNotFound.
Result<std::string> ReadFile(const std::string& path);
// The first `n` bytes of the file, or all of it when it is shorter.
Result<std::string> ReadFileStart(const std::string& path, size_t n);

struct AtomicWriteOptions {
  bool sync = false;                       // flush to disk before the rename
  FileMode mode = kPrivateFileMode;        // rights of the new file
  std::string temp_pattern = ".kv-*.tmp";  // '*' becomes a random number
};
// Writes `bytes` to a temporary file in the target's folder, then renames it over `path`.
// The target is unchanged on failure and no temporary file is left behind.
Status AtomicWrite(const std::string& path, std::string_view bytes,
                   const AtomicWriteOptions& opts = {});

// Writes `data` to `path`, creating it with `mode` (narrowed by the process's file-creation
// mask) or truncating it; an existing file keeps its permission bits.
Status WriteFileMode(const std::string& path, std::string_view data, FileMode mode);
// Copies the file `from` to `to`, which is created or truncated with `from`'s permission bits.
Status CopyFile(const std::string& from, const std::string& to);

// Renames `from` to `to` unless something exists at `to` (then an error of kind ErrExists).
Status RenameNoReplace(const std::string& from, const std::string& to);
// Renames `from` over `to`, replacing what is there. On Windows a moment's reader of `to`, or
// another replacement of it under way, bars the rename: it is tried again for up to 2 s.
Status RenameReplacing(const std::string& from, const std::string& to, bool write_through = false);

// When the file or folder `path` last changed, to the system's finest step (std::filesystem
// reads whole seconds only on Windows). A link is followed.
Result<std::chrono::system_clock::time_point> ModTime(const std::string& path);

// An exclusive lock on the first byte of a lock file, held through an open handle.
// The lock belongs to the handle (open-file-description lock), so it also excludes other
// threads of this process. Released by destruction.
class ConfinedDir;

class FileLock {
 public:
  struct Options {
    std::chrono::milliseconds timeout{10'000};
    std::chrono::milliseconds retry{10};
  };
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Creates the folder (0700) and the lock file (0600; a link or anything but a regular file in
  // its place is refused with ErrOutsideFolder), then retries the lock every
  // `retry` until `timeout`; a lock still held then is an error of kind ErrLockViolation.
  static Result<FileLock> Acquire(const std::string& lock_path, Options opts);
  static Result<FileLock> Acquire(const std::string& lock_path) {
    return Acquire(lock_path, Options{});
  }
  // One attempt, failing at once when the lock is held elsewhere.
  static Result<FileLock> TryAcquire(const std::string& lock_path);
  // Whether some handle other than the caller's holds the lock, asked without taking it (so a
  // holder starting at the same moment is never turned away). A missing lock file is not held.
  static bool HeldElsewhere(const std::string& lock_path);

  bool Held() const { return handle_.Valid(); }
  // Closing the handle drops the lock.
  void Release() { handle_.Reset(); }

 private:
  friend class ConfinedDir;
  explicit FileLock(NativeHandle handle) : handle_(std::move(handle)) {}
  NativeHandle handle_;
};

}  // namespace kv::platform
