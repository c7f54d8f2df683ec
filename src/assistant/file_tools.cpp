// list_files and read_file: reading a server's folder through a handle beneath it.
#include "assistant/file_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "assistant/detail/paths.h"
#include "assistant/patch_text.h"
#include "base/strings.h"
#include "platform/confined.h"

namespace kv::assistant {

namespace {

constexpr std::size_t kReadScanLimit = 16 * 1024 * 1024;
constexpr std::size_t kReadLineLimit = 1024 * 1024;

std::string readHeader(std::string_view path, std::int64_t first, std::int64_t last,
                       std::int64_t total, std::string_view revision, std::string_view encoding,
                       std::string_view ending) {
  std::string out = fmt::format("# {} (lines {}-{}", path, first, last);
  if (total > 0) out += fmt::format(" of {}", total);
  out += ")\n";
  out += fmt::format("# Revision: {}; encoding: {}; line ending: {}\n", revision, encoding, ending);
  return out;
}

// The rendered window: lines as "<number>\t<text>" until their bytes would pass the cap.
class ReadWindow {
 public:
  // False once the window is full.
  bool Add(std::int64_t number, std::string_view text) {
    if (full_) return false;
    if (text.ends_with('\r')) text.remove_suffix(1);
    std::string line = fmt::format("{}\t{}", number, text);
    if (bytes_ + line.size() + 1 > kReadWindowBytes) {
      if (lines_.empty()) {
        lines_.push_back(clampMiddle(line, static_cast<long>(kReadWindowBytes) - 1));
        last_ = number;
      }
      full_ = true;
      return false;
    }
    bytes_ += line.size() + 1;
    lines_.push_back(std::move(line));
    last_ = number;
    return true;
  }
  bool Empty() const { return lines_.empty(); }
  std::size_t Count() const { return lines_.size(); }
  std::int64_t Last() const { return last_; }
  std::string Joined() const { return base::Join(lines_, "\n"); }

 private:
  std::vector<std::string> lines_;
  std::size_t bytes_ = 0;
  std::int64_t last_ = 0;
  bool full_ = false;
};

// Lines of a large file, as they are, from its first 16 MiB; a line longer than 1 MiB fails.
// `each` returns false to stop early.
Status readScanLines(platform::File& f,
                     const std::function<bool(std::int64_t, std::string_view)>& each) {
  std::string pending;
  std::size_t consumed = 0;
  std::int64_t number = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    std::size_t want = std::min(buf.size(), kReadScanLimit - consumed);
    std::size_t got = 0;
    if (want > 0) {
      auto n = f.Read(buf.data(), want);
      if (!n) return Fail(n.error());
      got = *n;
    }
    consumed += got;
    std::string_view chunk(buf.data(), got);
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (pending.size() + piece.size() > kReadLineLimit) return Fail("line too long");
      pending += piece;
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!each(++number, pending)) return Ok();
      pending.clear();
    }
    if (got == 0) break;
  }
  if (!pending.empty()) (void)each(++number, pending);
  return Ok();
}

std::string_view readLastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> envFileRefusal(std::string_view path) {
  std::string clean = detail::cleanSlashPath(detail::forwardSlashes(path));
  std::string name(readLastElement(clean));
  // Windows drops trailing dots and spaces from names, so ".env." opens ".env".
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  name = base::ToLower(name);
  if (name == ".env" || name.starts_with(".env.")) return std::string(kEnvFileRefusal);
  return std::nullopt;
}

ToolResult listFiles(std::string_view server_folder, std::string_view path) {
  std::string shown = path.empty() ? "." : std::string(path);
  auto resolved = detail::resolveUnder(server_folder, shown);
  if (!resolved) return ToolError("path escapes the server sandbox");
  auto root = detail::absoluteClean(server_folder);
  auto dir = root ? platform::ConfinedDir::Open(*root)
                  : Result<platform::ConfinedDir>(Fail("no server folder"));
  auto entries = dir ? dir->List(resolved->rel)
                     : Result<std::vector<platform::DirEntry>>(Fail("no server folder"));
  if (!entries) return ToolError("Directory does not exist: " + shown);

  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string out = "# " + shown + "\n";
  std::size_t written = 0;
  std::size_t skipped = 0;
  for (const auto& e : *entries) {
    if (e.type != platform::FileType::kDir || written >= kListEntriesLimit) continue;
    out += e.name + "/\n";
    ++written;
  }
  for (const auto& e : *entries) {
    if (e.type == platform::FileType::kDir || written >= kListEntriesLimit) continue;
    std::string rel = resolved->rel.empty() ? e.name : resolved->rel + "/" + e.name;
    auto info = dir->Stat(rel);
    if (!info) {
      ++skipped;
      continue;
    }
    out += fmt::format("{}  ({} bytes)\n", e.name, info->size);
    ++written;
  }
  std::size_t left = entries->size() - written - skipped;
  if (left > 0) {
    out += fmt::format(
        "… {} more entries not shown (listing capped at {}). List a sub-folder to narrow it "
        "down.\n",
        left, kListEntriesLimit);
  }
  return ToolDone(std::move(out), "Listed " + shown);
}

ToolResult assistantReadFile(std::string_view server_folder, std::string_view path,
                             std::int64_t line_start, std::int64_t line_end) {
  auto root = detail::absoluteClean(server_folder);
  if (!root) return ToolError("Server root is unavailable.");
  auto resolved = detail::resolveUnder(*root, path);
  if (!resolved) return ToolError("path escapes the server sandbox");
  const std::string rel = resolved->rel.empty() ? "." : resolved->rel;
  if (auto refused = envFileRefusal(rel)) return ToolError(*refused);
  const std::string shown(path);

  auto dir = platform::ConfinedDir::Open(*root);
  if (!dir) return ToolError(dir.error().What());
  auto info = dir->Stat(resolved->rel);
  if (!info && Is(info.error(), ErrNotFound)) {
    return ToolDone("# " + shown + "\n# Revision: missing\n# File does not exist.",
                    "Read missing file " + shown);
  }
  if (!info) return ToolError(info.error().What());
  if (info->type != platform::FileType::kFile)
    return ToolError("Select a regular server text file.");
  auto f = dir->OpenRead(resolved->rel);
  if (!f) return ToolError(f.error().What());
  auto opened = f->Stat();
  if (!opened) return ToolError(opened.error().What());
  if (opened->type != platform::FileType::kFile) {
    return ToolError("Select a regular server text file.");
  }

  const std::uint64_t size = opened->size;
  if (size <= kReadWholeFileLimit) {
    line_start = std::max<std::int64_t>(line_start, 1);
  } else if (line_start < 1) {
    return ToolError(
        fmt::format("File is {} bytes — exceeds the read cap. Use line_start/line_end.", size));
  }
  constexpr auto kSpan = static_cast<std::int64_t>(kReadWindowLines - 1);
  const std::int64_t span_end = line_start > std::numeric_limits<std::int64_t>::max() - kSpan
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : line_start + kSpan;
  std::int64_t window_end = line_end >= 1 && line_end <= span_end ? line_end : span_end;
  if (window_end < line_start) return ToolError("line_end must not precede line_start.");

  ReadWindow window;
  std::int64_t total = 0;
  std::string revision, encoding, ending;
  if (size <= kPatchFileLimit) {
    std::string bytes;
    std::vector<char> buf(64 * 1024);
    while (bytes.size() <= kPatchFileLimit) {
      auto n = f->Read(buf.data(), std::min(buf.size(), kPatchFileLimit + 1 - bytes.size()));
      if (!n) return ToolError(n.error().What());
      if (*n == 0) break;
      bytes.append(buf.data(), *n);
    }
    if (bytes.size() > kPatchFileLimit) {
      return ToolError("File grew while being read; try a line slice again.");
    }
    auto decoded = aiPatchDecode(bytes);
    if (!decoded) return ToolError(decoded.error().What());
    revision = aiPatchRevision(bytes, true);
    encoding = decoded->encoding;
    ending = aiPatchLineEnding(decoded->text);
    auto lines = base::Split(decoded->text, '\n');
    total = static_cast<std::int64_t>(lines.size());
    window_end = std::min(window_end, total);
    for (std::int64_t i = line_start; i <= window_end; ++i) {
      if (!window.Add(i, lines[static_cast<std::size_t>(i - 1)])) break;
    }
  } else {
    revision = "unavailable: file exceeds the 512 KiB patch limit";
    encoding = "unknown";
    ending = "unknown";
    // Lines past the shown ones are still scanned to the window's end, so an oversized line
    // anywhere in the window is reported.
    auto scanned = readScanLines(*f, [&](std::int64_t number, std::string_view text) {
      if (number >= line_start) window.Add(number, text);
      return number < window_end;
    });
    if (!scanned) {
      return ToolError(
          "The selected log slice contains an oversized line; narrow the file or use the "
          "console tail.");
    }
  }
  if (window.Empty()) {
    return ToolError("No lines in this range were found within the bounded file read.");
  }
  std::string content =
      readHeader(shown, line_start, window.Last(), total, revision, encoding, ending);
  if (window.Last() < window_end) {
    content += fmt::format("# Truncated. Continue with line_start={}; never patch omitted text.\n",
                           window.Last() + 1);
  }
  content += window.Joined();
  return ToolDone(std::move(content), fmt::format("Read {} ({} lines)", shown, window.Count()));
}

}  // namespace kv::assistant
