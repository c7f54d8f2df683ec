// Cover pictures of servers, kept per server id in the configuration folder (never in the server
// folder), and the disk-space estimate taken before a backup.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::local {

// 12 MiB.
inline constexpr std::uint64_t kMaxCoverBytes = 12ull << 20;

// Reads up to `n` bytes into `buf`; 0 at the end.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
// A ReadFn over bytes held in memory (they must outlive it).
ReadFn ReadFrom(std::string_view data);

// "covers" in the configuration folder (the home folder, else "." when that cannot be found);
// created on every call.
std::string CoverDir();
// The server's cover file, or "" when it has none (or for ids below 1).
std::string CoverPath(std::int64_t id);
// Stores a new cover of extension `ext` (".png", ".jpg", ".jpeg", ".webp", ".bmp" or ".gif", any
// case, blanks trimmed) from `data`. The old cover stays when anything is refused.
Status SaveCover(std::int64_t id, std::string_view ext, const ReadFn& data);
// Removes every cover file of the server; failures are ignored.
void RemoveCover(std::int64_t id);
// The content type to send with the cover at `path`.
std::string CoverContentType(std::string_view path);

// The bytes of the regular files under `folder`; links are not followed and unreadable parts
// count nothing.
std::uint64_t DirSize(const std::string& folder);

struct BackupRoom {
  bool room = true;
  std::uint64_t needed = 0;  // a third of the folder, at least 64 MiB
  std::uint64_t free = 0;    // 0 when it cannot be read
};
// Whether `target`'s volume has room for a backup of `server_folder`. A free space that cannot
// be read counts as room.
BackupRoom HasRoomForBackup(const std::string& server_folder, const std::string& target);

namespace detail {
// Copies `from` to `to` (created or truncated).
Status copyFileTo(const std::string& from, const std::string& to);
// Whether `head` starts a PNG, JPEG or GIF image whose header reads.
bool readableImageHeader(std::string_view head);
}  // namespace detail

}  // namespace kv::local
