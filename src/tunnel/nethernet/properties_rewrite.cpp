// The managed lines of server.properties and the guarded replacement of the file.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "platform/confined.h"
#include "platform/paths.h"
#include "platform/timezone.h"
#include "tunnel/nethernet/properties.h"
#include "tunnel/nethernet/properties_lines.h"
#include "tunnel/nethernet/sdp.h"

namespace kv::tunnel::nethernet {

namespace {

constexpr std::string_view kPropertiesBOM = "\xEF\xBB\xBF";
constexpr std::size_t kMaxReadBackBytes = 4 << 20;

bool equalsMarker(std::string_view line, std::string_view marker) {
  return lineBody(line) == marker;
}

Result<std::string> decodeAfter(std::string_view line, std::string_view prefix) {
  return base::Base64Decode(lineBody(line).substr(prefix.size()));
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

Result<std::string> readWhole(const platform::ConfinedDir& dir, const std::string& name) {
  auto f = dir.OpenRead(name);
  if (!f) return Fail(f.error());
  std::string out;
  char buf[16384];
  while (true) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
    if (out.size() > kMaxReadBackBytes) return Fail(name + " is too large");
  }
  return out;
}

// Writes a new file `name` (which must not exist) with exactly `mode`, flushed to the disk; on a
// failure the file is gone again.
Status writeNewFile(const platform::ConfinedDir& dir, const std::string& name,
                    std::string_view bytes, int mode) {
  auto f = dir.Create(name, mode, /*exclusive=*/true);
  if (!f) return Fail(f.error());
  Status st = f->WriteAll(bytes);
  if (st) st = f->SetMode(mode);
  if (st) st = f->Sync();
  Status closed = f->Close();
  if (st) st = closed;
  if (!st) (void)dir.Remove(name);
  return st;
}

// Whether `stamp` is YYYYMMDDhhmmss.nnnnnnnnn, as bedrockBackupStamp writes it.
bool backupStamp(std::string_view stamp) {
  if (stamp.size() != 24 || stamp[14] != '.') return false;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    if (i != 14 && (stamp[i] < '0' || stamp[i] > '9')) return false;
  }
  return true;
}

// Keeps the newest backups of `name`; the stamps sort as the times they stand for. A file that
// only looks like a backup (another stamp, the user's own copy) is never removed.
void pruneBackups(const platform::ConfinedDir& dir, const std::string& name) {
  auto entries = dir.List(".");
  if (!entries) return;
  std::string prefix = name + std::string(kBackupInfix);
  std::vector<std::string> backups;
  for (const auto& e : *entries) {
    std::string_view n = e.name;
    if (e.type != platform::FileType::kFile || !n.starts_with(prefix) || !n.ends_with(".bak")) {
      continue;
    }
    n.remove_prefix(prefix.size());
    n.remove_suffix(4);
    if (backupStamp(n)) backups.push_back(e.name);
  }
  if (backups.size() <= static_cast<std::size_t>(kBackupsKept)) return;
  std::sort(backups.begin(), backups.end(), std::greater<>());
  for (std::size_t i = kBackupsKept; i < backups.size(); ++i) (void)dir.Remove(backups[i]);
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t i = text.find_first_of("\r\n", start);
    if (i == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    std::size_t end = i + 1;
    if (text[i] == '\r' && end < text.size() && text[end] == '\n') ++end;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string_view lineBody(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

std::string_view lineTerminator(std::string_view line) {
  return line.substr(lineBody(line).size());
}

bool activeUDPPortsLine(std::string_view line) {
  constexpr std::string_view key = "server-udp-ports";
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (!line.substr(i).starts_with(key)) return false;
  i += key.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == '=';
}

Result<std::pair<std::string, bool>> bedrockSavedUnrelated(std::string_view line) {
  if (!line.starts_with(kLegacySavedPrefix)) return std::pair<std::string, bool>{"", false};
  auto decoded = decodeAfter(line, kLegacySavedPrefix);
  if (!decoded) return Fail(decoded.error());
  bool unrelated = !activeUDPPortsLine(*decoded);
  return std::pair<std::string, bool>{std::move(*decoded), unrelated};
}

Result<std::string> rewriteBedrock(std::string_view text) {
  auto lines = splitLines(text);
  std::vector<std::size_t> begins, ends;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (equalsMarker(lines[i], kLegacyBegin)) begins.push_back(i);
    if (equalsMarker(lines[i], kLegacyEnd)) ends.push_back(i);
  }
  std::optional<std::size_t> block;
  if (!begins.empty() || !ends.empty()) {
    bool valid = begins.size() == 1 && ends.size() == 1 && ends[0] == begins[0] + 2 &&
                 activeUDPPortsLine(lines[begins[0] + 1]);
    if (!valid) return Fail(std::string(kErrLegacyBlockEdited));
    block = begins[0];
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i >= *block && i <= *block + 2) continue;
      if (activeUDPPortsLine(lines[i])) return Fail(std::string(kErrEditedOutsideBlock));
    }
  }
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (block && i >= *block && i <= *block + 2) continue;
    if (lines[i].starts_with(kLegacySavedPrefix)) {
      auto decoded = decodeAfter(lines[i], kLegacySavedPrefix);
      if (!decoded) return Fail(decoded.error());
      // Saved from a UTF-8 file: other bytes would make a file the next start refuses.
      if (!base::IsValidUTF8(*decoded)) return Fail(std::string(kErrLegacyBlockEdited));
      kept.push_back(std::move(*decoded));
    } else {
      kept.emplace_back(lines[i]);
    }
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!equalsMarker(kept[i], kLegacyFinalNewline)) {
      out.push_back(std::move(kept[i]));
      continue;
    }
    // The marker stood for a file that ended without a line break.
    if (i == kept.size() - 1 && i > 0 && !out.empty()) {
      out.back() = std::string(lineBody(out.back()));
    }
  }
  return joinLines(out);
}

Result<std::string> rewriteBedrockSinglePort(std::string_view text, bool single_port) {
  auto cleaned = rewriteBedrock(text);
  if (!cleaned) return Fail(cleaned.error());
  auto lines = splitLines(*cleaned);
  bool has_active = std::any_of(lines.begin(), lines.end(), activeUDPPortsLine);
  std::vector<std::string> out;
  for (std::string_view line : lines) {
    if (single_port) {
      if (activeUDPPortsLine(line)) {
        out.push_back(std::string(kSinglePortPrefix) + base::Base64Encode(line) +
                      std::string(lineTerminator(line)));
      } else {
        out.emplace_back(line);
      }
      continue;
    }
    if (!line.starts_with(kSinglePortPrefix)) {
      out.emplace_back(line);
      continue;
    }
    auto decoded = decodeAfter(line, kSinglePortPrefix);
    if (!decoded) return Fail(decoded.error());
    // Turning the mode on saved exactly one line of a UTF-8 file; anything else was edited.
    if (!activeUDPPortsLine(*decoded) || splitLines(*decoded).size() != 1 ||
        !base::IsValidUTF8(*decoded)) {
      return Fail(std::string(kErrCommentEdited));
    }
    // A last line without a break is saved without one; a line added below the comment since
    // then must not be glued onto it.
    if (lineTerminator(*decoded).empty()) *decoded += lineTerminator(line);
    // A line the user wrote while the mode was on wins over the saved one.
    if (!has_active) out.push_back(std::move(*decoded));
  }
  return joinLines(out);
}

std::string bedrockBackupStamp(std::int64_t unix_seconds, std::int64_t nanos) {
  auto t = platform::ToLocalClock(unix_seconds);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}.{:09}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, nanos);
}

Result<bool> writeBedrockTransformed(const std::string& path, std::string_view read_bytes,
                                     const BedrockTransform& transform) {
  if (!base::IsValidUTF8(read_bytes)) return Fail(std::string(kErrNotUTF8));
  bool bom = read_bytes.starts_with(kPropertiesBOM);
  std::string_view text = bom ? read_bytes.substr(kPropertiesBOM.size()) : read_bytes;
  auto result = transform(text);
  if (!result) return Fail(result.error());
  if (*result == text) return false;
  std::string bytes = bom ? std::string(kPropertiesBOM) + *result : std::move(*result);

  std::filesystem::path p = platform::PathFromUTF8(path);
  std::string name = p.filename().string();
  std::string folder = p.parent_path().empty() ? "." : p.parent_path().string();
  auto dir = platform::ConfinedDir::Open(folder);
  if (!dir) return Fail(dir.error());
  auto info = dir->Stat(name);
  if (!info) return Fail(info.error());
  if (info->type != platform::FileType::kFile) return Fail(path + " is not a regular file");
  int mode = info->mode & 07777;

  std::string temp = ".kv-nethernet-" + base::HexLower(base::RandomBytes(8)) + ".tmp";
  bool renamed = false;
  struct TempGuard {
    const platform::ConfinedDir& dir;
    const std::string& temp;
    const bool& renamed;
    ~TempGuard() {
      if (!renamed) (void)dir.Remove(temp);
    }
  };
  if (auto st = writeNewFile(*dir, temp, bytes, mode); !st) return Fail(st.error());
  TempGuard guard{*dir, temp, renamed};

  auto now = readWhole(*dir, name);
  if (!now) return Fail(now.error());
  if (*now != read_bytes) return Fail(std::string(kErrChangedDuringPreparation));

  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  std::string backup =
      name + std::string(kBackupInfix) + bedrockBackupStamp(secs.count(), nanos.count()) + ".bak";
  if (auto st = writeNewFile(*dir, backup, read_bytes, mode); !st) return Fail(st.error());

  if (auto st = dir->Rename(temp, name); !st) return Fail(st.error());
  renamed = true;
  pruneBackups(*dir, name);
  return true;
}

Result<bool> writeBedrockSinglePort(const std::string& path, std::string_view read_bytes,
                                    bool single_port) {
  return writeBedrockTransformed(path, read_bytes, [single_port](std::string_view text) {
    return rewriteBedrockSinglePort(text, single_port);
  });
}

}  // namespace kv::tunnel::nethernet
