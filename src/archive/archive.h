// Zip, 7z and tar (plain, gzip, bzip2, xz) archives: listing, reading one entry, extracting
// everything into a folder without ever writing outside it, and writing new archives.
//
// Extraction judges every entry before it writes anything: names that are absolute, carry a
// drive letter, hold a ".." step (with either separator) or a device name, entries below a link
// or a file, links that point outside or through another link, and duplicates are refused.
// Files are written beneath the destination's folder handle (platform/confined.h) through
// temporary files and put in place once all are written; a failure undoes everything the
// extraction did. Extraction costs time in proportion to the entries and stops when its
// context ends, undoing what it did. Names are UTF-8 whatever the program's locale. Every
// function may be called from any thread; none keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/confined.h"
#include "platform/file_modes.h"

namespace kv::archive {

enum class Format {
  kZip,
  kSevenZip,
  kTar,  // plain or compressed with gzip, bzip2 or xz
};

// The format a file name announces (".zip", ".jar", ".7z", ".tar", ".tar.gz", ".tgz",
// ".tar.bz2", ".tar.xz"); an error for anything else.
Result<Format> FormatOf(std::string_view file_name);

// "archive too large": an archive passes one of its caps.
inline constexpr ErrorKind ErrTooLarge{"archive too large"};
// "unsafe archive entry": an entry that extraction refuses.
inline constexpr ErrorKind ErrUnsafeEntry{"unsafe archive entry"};

struct Limits {
  std::uint64_t max_total_bytes = 8ull << 30;  // bytes all entries may unpack to together
  std::uint64_t max_entries = 200'000;
  // Names below the destination an entry may have (folders nested inside each other, and the
  // entry itself); extraction only.
  std::uint64_t max_depth = 64;
};

enum class EntryType { kFile, kDir, kSymlink, kHardlink, kOther };

struct Entry {
  std::string name;  // as stored (UTF-8; "\" separators kept)
  EntryType type = EntryType::kFile;
  std::uint64_t size = 0;  // as declared; 0 when unknown
  int mode = 0;            // permission bits (nine at most)
  bool set_id = false;     // the archive gave it the set-user or set-group bit (never applied)
  std::int64_t mtime = 0;  // Unix seconds; 0 when unknown
  std::string link;        // target of a link entry
};

// Every entry in archive order. More than limits.max_entries is an error of kind ErrTooLarge.
Result<std::vector<Entry>> List(const std::string& path, Format format, const Limits& limits = {});
// The same for an archive already open as `file` (read from its start), so that an archive
// reached through a folder handle is never opened again by name.
Result<std::vector<Entry>> List(platform::File& file, Format format, const Limits& limits = {});

// The bytes of the first file entry whose name equals `name` once "\" is read as "/" and "."
// steps are dropped. Missing: ErrNotFound; more than `max_bytes`: ErrTooLarge.
Result<std::string> ReadEntry(const std::string& path, Format format, std::string_view name,
                              std::uint64_t max_bytes);

// Receives an entry's content in order, one piece at a time.
using ContentSink = std::function<Status(std::string_view)>;
// Streams the current entry's content to the sink; an entry's content can be read once.
using ReadContent = std::function<Status(const ContentSink&)>;
// Calls `visit` for every entry in archive order; it may read the entry's content before it
// returns. An error from `visit` ends the walk and is returned. More entries than
// limits.max_entries, or more content read than limits.max_total_bytes, is ErrTooLarge.
Status ForEach(const std::string& path, Format format,
               const std::function<Status(const Entry&, const ReadContent&)>& visit,
               const Limits& limits = {});
// The same for an archive already open as `file` (read from its start).
Status ForEach(platform::File& file, Format format,
               const std::function<Status(const Entry&, const ReadContent&)>& visit,
               const Limits& limits = {});

// What extraction does with a link entry.
enum class Links {
  kAsFile,  // an ordinary file holding the link's text (where the system cannot make links)
  kCreate,  // a symbolic link; it may only point to a place inside the destination
};

// What one extraction did.
struct ExtractStats {
  std::uint64_t files = 0;    // files written (links written as files and hard links included)
  std::uint64_t folders = 0;  // folders named by entries
  // Steps of the record kept to undo the extraction; it grows with the entries, not faster.
  std::uint64_t journal_steps = 0;
};

struct ExtractOptions {
  Format format = Format::kZip;
  // The first word of every message ("zip entry escapes destination: <name>").
  std::string label = "zip";
  Links links = Links::kAsFile;
  Limits limits;
  // Ends the extraction between entries and between blocks of data; what was done is undone
  // and the context's error returned.
  Context ctx = Context::Background();
  ExtractStats* stats = nullptr;  // filled in when given
};

// Extracts every entry of the archive at `path` into the folder `dest`, created (readable by all)
// when missing; the folder itself may be reached through a link. Existing files of the same names
// are replaced; nothing else in the folder is touched. Modes are the entries' permission bits with
// no write access for group and others, and no set-user, set-group or sticky bit (owner-writable
// and readable by all for an entry without any; folders are always open to their owner); files keep
// the entries' times.
Status ExtractAll(const std::string& path, const std::string& dest, const ExtractOptions& opts);
// The same into an existing folder reached only through its open handle, so that no link put
// in place of the folder or one above it can turn the extraction elsewhere.
Status ExtractAllBeneath(const std::string& path, const platform::ConfinedDir& dest,
                         const ExtractOptions& opts);
// The same for an archive already open as `file` (read from its start).
Status ExtractAllBeneath(platform::File& file, const platform::ConfinedDir& dest,
                         const ExtractOptions& opts);

// Per-entry facts for writing.
struct FileFacts {
  int mode = platform::kSharedFileMode;  // permission bits
  std::int64_t mtime = 0;  // Unix seconds; 0: now
};

// Writes a new archive: zip (deflate, UTF-8 names), 7z or gzip-compressed tar. Entries are
// written in the order given. Not thread-safe.
class Writer {
 public:
  // Receives the archive's bytes in order.
  using Sink = std::function<Status(std::string_view)>;

  // An archive written to `path` (created or truncated, readable by all).
  static Result<std::unique_ptr<Writer>> ToFile(const std::string& path, Format format);
  // An archive streamed to `sink` as it is written (a download).
  static Result<std::unique_ptr<Writer>> ToSink(Sink sink, Format format);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A file entry holding `data`.
  Status AddFile(std::string_view name, std::string_view data, const FileFacts& facts = {});
  // A file entry with the content of the file at `source` (streamed, never held whole).
  Status AddFileFrom(std::string_view name, const std::string& source, const FileFacts& facts);
  // A file entry with the content of a file already open (for reading from its start).
  Status AddOpenFile(std::string_view name, platform::File& file, const FileFacts& facts);
  // A folder entry ("name/").
  Status AddDir(std::string_view name, const FileFacts& facts = {.mode = platform::kSharedDirMode});
  // Finishes the archive; nothing may be added afterwards. The destructor of an unfinished
  // writer abandons it.
  Status Close();

  struct Impl;

 private:
  explicit Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::archive
