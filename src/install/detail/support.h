// Routines the installers share: version order, bounded line reading of child output, the
// Java installer run with its two output pumps, and the search for a platform folder in an
// unpacked archive.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "install/install.h"
#include "platform/spawn.h"

namespace kv::install::detail {

// Newest first by compareVersion; versions that compare equal have no defined order.
void sortNewestFirst(std::vector<std::string>& versions);
// The same, comparing the version that `key` takes out of each entry.
void sortNewestFirstBy(std::vector<std::string>& entries,
                       const std::function<std::string(const std::string&)>& key);

// Reads a child's output line by line. The line end and a carriage return before it are
// dropped. A line longer than the limit comes back cut to the limit, and the rest of it is read
// and dropped, so a child never waits on a full pipe because of one long line.
class LineReader {
 public:
  LineReader(platform::PipeReader& pipe, size_t max_line);
  // The next line; nothing at the end of the output (or on a read error).
  std::optional<std::string> Next();

 private:
  platform::PipeReader& pipe_;
  const size_t max_line_;
  std::string buf_;
  bool eof_ = false;
  bool dropping_ = false;  // inside the unread rest of a cut line
};

// A progress line: the text itself up to 72 bytes, else its first 71 bytes and "...".
std::string shortLine(std::string_view line);
// The last `n` bytes of `text` (all of it when shorter).
std::string lastBytes(std::string_view text, size_t n);

// Longest line the Java installer pumps keep; longer lines are cut.
inline constexpr size_t kInstallerLineLimit = 64 * 1024;

// Runs a Forge or NeoForge installer: its standard output becomes progress ("<label>: <line>",
// from 0.55 up by 0.004 a line, 0.78 at most), its standard error is collected. A failed run
// gives "<label> installer failed: <process error>\n<last 1000 bytes of standard error>".
// The child's tree is killed when `ctx` ends.
Status runJavaInstaller(const Context& ctx, const platform::Command& cmd, std::string_view label,
                        const Progress& progress);

// The first folder below `root` (lexical walk, walk errors passed over) whose name equals `name`
// ignoring case; "" when there is none.
std::string findOSDir(const std::string& root, std::string_view name);

// Removes a downloaded file, and the partial "<path>.tmp" a broken download leaves, when it goes.
class ScopedDownload {
 public:
  explicit ScopedDownload(std::string path) : path_(std::move(path)) {}
  ~ScopedDownload();
  ScopedDownload(const ScopedDownload&) = delete;
  ScopedDownload& operator=(const ScopedDownload&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A child's exit in words: "exit status <code>", or "signal: killed" when none was given.
std::string exitText(int code);

}  // namespace kv::install::detail
