// A zip archive written as a stream, never seeking: every entry is deflated, its checksum and
// sizes follow its data in a data descriptor and are repeated in the central directory, names
// beyond ASCII carry the UTF-8 flag, and large archives get their zip64 records. No folder
// entries are written. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_modes.h"

namespace kv::archive {

// What a zip entry's header tells besides its name.
struct ZipFacts {
  bool known = false;      // false: no time and no permission bits
  int mode = platform::kSharedFileMode;  // permission bits
  std::int64_t mtime = 0;  // Unix seconds
};

class ZipStream {
 public:
  // Receives the archive's bytes in order, in pieces of at most the output buffer.
  using Sink = std::function<Status(std::string_view)>;

  using Facts = ZipFacts;

  explicit ZipStream(Sink sink, std::size_t buffer_bytes = 4096);
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // Starts a file entry; the previous one must have been ended.
  Status Begin(std::string_view name, const Facts& facts = {});
  // Data of the current entry.
  Status Write(std::string_view data);
  // Ends the current entry (its data descriptor).
  Status End();
  // Writes the central directory and the end records; nothing may follow.
  Status Finish();

 private:
  struct Entry;
  struct Deflater;
  Status put(std::string_view bytes);
  Status flush();
  Status deflate(std::string_view data, bool last);

  Sink sink_;
  std::string buf_;
  std::size_t cap_;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  std::unique_ptr<Deflater> z_;
  bool open_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace kv::archive
