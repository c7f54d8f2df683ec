// File access confined to one folder: every path is relative to a folder opened once and is
// resolved beneath it without following any link, so no name, link or ".." can lead outside
// (extraction of archives, the file manager). Anything that is neither a regular file nor a
// folder counts as a link. A ConfinedDir may be used from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/native_handle.h"

namespace kv::platform {

// "path leads outside its folder": an absolute path, a ".." step, or a link (or another
// special file) on the way.
inline constexpr ErrorKind ErrOutsideFolder{"path leads outside its folder"};

enum class FileType { kFile, kDir, kLink };

struct FileInfo {
  FileType type = FileType::kFile;
  std::uint64_t size = 0;
  FileMode mode = 0;       // permission bits
  std::int64_t mtime = 0;  // last change, Unix seconds
  // Which file this is: its volume and its index on that volume. Two infos name the same file
  // when both are equal (a folder swapped for another is told apart this way).
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
};

struct DirEntry {
  std::string name;
  FileType type = FileType::kFile;
};

// An open regular file. Move-only; closed on destruction. Not thread-safe.
class File {
 public:
  File() = default;
  File(NativeHandle h, std::string name) : h_(std::move(h)), name_(std::move(name)) {}

  bool Valid() const { return h_.Valid(); }
  // The name it was opened with, for messages.
  const std::string& Name() const { return name_; }
  // Up to `n` bytes; 0 at the end.
  Result<size_t> Read(char* buf, size_t n);
  Status WriteAll(std::string_view data);
  Status Sync();
  Status SetMode(FileMode mode);
  Status SetModTime(std::int64_t unix_seconds);
  // Moves the read and write position to `offset` bytes from the start.
  Status Seek(std::uint64_t offset);
  Result<FileInfo> Stat() const;
  // Closes the file; a close error (a late write failure) is returned.
  Status Close();

 private:
  NativeHandle h_;
  std::string name_;
};

// Paths below are relative, "/" separated; "" and "." name the folder itself.
class ConfinedDir {
 public:
  enum class Resolver {
    kBest,  // the system's beneath-resolution where it has one, else the component walk
    kWalk,  // one component at a time, never following a link
  };

  ConfinedDir() = default;
  // Opens the folder at `path` (which itself may be reached through links).
  static Result<ConfinedDir> Open(const std::string& path, Resolver resolver = Resolver::kBest);

  const std::string& Path() const { return path_; }
  // The same folder, named `shown` in messages (Path, Join and every error) instead of its
  // path: for messages read by someone who must not learn where the folder lies.
  ConfinedDir ShownAs(std::string shown) const {
    ConfinedDir out = *this;
    out.path_ = std::move(shown);
    return out;
  }
  // The folder `rel` below this one, opened confined, as a ConfinedDir of its own.
  Result<ConfinedDir> Sub(std::string_view rel) const;
  // The absolute form of `rel` for messages.
  std::string Join(std::string_view rel) const;

  // What is at `rel`; a link is reported as one, never followed. Missing: ErrNotFound.
  Result<FileInfo> Stat(std::string_view rel) const;
  // The entries of the folder `rel`, without "." and "..", in no particular order.
  Result<std::vector<DirEntry>> List(std::string_view rel) const;
  // Creates the folder `rel` and its missing parents with `mode`; `created` (when given)
  // receives every folder made, parents first.
  Status MkdirAll(std::string_view rel, FileMode mode,
                  std::vector<std::string>* created = nullptr) const;
  // A regular file for reading.
  Result<File> OpenRead(std::string_view rel) const;
  // A regular file for writing, created with `mode` or truncated; with `exclusive`, an
  // existing one is an error of kind ErrExists.
  Result<File> Create(std::string_view rel, FileMode mode, bool exclusive = false) const;
  // A regular file for appending, created with `mode` when missing, never truncated: every
  // write lands at its end, also when another writer appends at the same time.
  Result<File> OpenAppend(std::string_view rel, FileMode mode) const;
  // Locks the first byte of the file `rel`, opened for reading and writing and made for this
  // user alone when missing, never truncated; fails at once (ErrLockViolation) while another
  // handle holds it.
  Result<FileLock> TryLock(std::string_view rel) const;
  // A new file "<prefix><random>" in the folder `dir` with `mode`: the file and its path.
  Result<std::pair<File, std::string>> CreateTemp(std::string_view dir, std::string_view prefix,
                                                  FileMode mode) const;
  // A new, empty folder "<prefix><random>" in the folder `dir` with `mode`: its path.
  Result<std::string> CreateTempDir(std::string_view dir, std::string_view prefix,
                                    FileMode mode) const;
  // Removes a file, a link or an empty folder.
  Status Remove(std::string_view rel) const;
  // Removes `rel` and, for a folder, everything in it; links are removed, never followed.
  Status RemoveAll(std::string_view rel) const;
  // Renames `from` to `to`, replacing a file or link at `to`.
  Status Rename(std::string_view from, std::string_view to) const;
  // Renames `from` to `to` only while nothing is at `to`; otherwise an error of kind ErrExists.
  Status RenameNoReplace(std::string_view from, std::string_view to) const;
  // Bytes that an unprivileged writer may still put on the folder's volume.
  Result<std::uint64_t> FreeSpace() const;
  // Makes a symbolic link at `rel` holding `target` (not checked here).
  Status Symlink(std::string_view target, std::string_view rel) const;
  Result<std::string> ReadLink(std::string_view rel) const;

 private:
  ConfinedDir(NativeHandle root, std::string path, bool beneath)
      : root_(std::make_shared<NativeHandle>(std::move(root))),
        path_(std::move(path)),
        beneath_(beneath) {}
  // The folder that holds `rel` (opened confined) and the last name of `rel`.
  Result<std::pair<NativeHandle, std::string>> parentOf(std::string_view rel) const;
  Result<NativeHandle> openDir(const std::vector<std::string>& parts) const;

  std::shared_ptr<NativeHandle> root_;
  std::string path_;
  bool beneath_ = false;
};

// What is at the absolute `path`; with `follow_links` false a final link is reported as one.
// Missing: ErrNotFound.
Result<FileInfo> StatPath(const std::string& path, bool follow_links);

// The components of a relative path ("a//b/./c" gives a, b, c). An absolute path or a ".."
// step is an error of kind ErrOutsideFolder.
Result<std::vector<std::string>> SplitRelative(std::string_view rel);

}  // namespace kv::platform
