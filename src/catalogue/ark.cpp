#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "base/strings.h"
#include "catalogue/detail/files.h"
#include "catalogue/detail/sources.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/paths.h"

namespace kv::catalogue::detail {

namespace {

namespace fs = std::filesystem;

// A whole positive decimal integer in its canonical form ("0123" gives "123"); nullopt for
// anything else, so that nothing but a number ever reaches a start script.
std::optional<std::string> arkCanonicalId(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || text.empty() ||
      text.front() == '+' || text.front() == '-') {
    return std::nullopt;
  }
  return std::to_string(value);
}

// One edit of the active mods at a time per server folder, across threads and processes.
Result<platform::FileLock> arkLock(const std::string& root) {
  return platform::FileLock::Acquire(
      (platform::PathFromUTF8(root) / ".kestrova-activemods.lock").string());
}

// Server-folder files are read and replaced beneath the folder, never through a link.
constexpr size_t kArkFileCap = 1 << 20;

void arkUpdateStartScripts(const std::string& root, const std::vector<std::string>& ids) {
  for (const char* name : {"start.bat", "start.sh"}) {
    auto text = platform::ReadInFolder(root, name, kArkFileCap);
    if (!text) continue;
    std::string changed = withArkModsArgument(*text, ids);
    // A script that cannot be written keeps its arguments; activemods.txt still holds the list.
    if (changed != *text) (void)platform::ReplaceInFolder(root, name, changed, platform::kSharedFileMode);
  }
}

void arkWrite(const std::string& root, const std::vector<std::string>& ids) {
  (void)platform::ReplaceInFolder(root, "activemods.txt", base::Join(ids, ","), platform::kSharedFileMode);
  arkUpdateStartScripts(root, ids);
}

}  // namespace

std::vector<std::string> readArkActiveMods(const std::string& root) {
  std::vector<std::string> ids;
  auto text = platform::ReadInFolder(root, "activemods.txt", kArkFileCap);
  if (!text) return ids;
  std::string piece;
  auto take = [&] {
    if (auto id = arkCanonicalId(piece);
        id && std::find(ids.begin(), ids.end(), *id) == ids.end()) {
      ids.push_back(*id);
    }
    piece.clear();
  };
  for (char c : *text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == ',' || c == '\t') {
      take();
    } else {
      piece += c;
    }
  }
  take();
  return ids;
}

std::string withArkModsArgument(std::string_view script, const std::vector<std::string>& ids) {
  std::string out(script);
  static const RE2 kOldArgument(R"((?:^|[ \t]+)-mods=\S+)");
  RE2::GlobalReplace(&out, kOldArgument, "");
  if (ids.empty()) return out;
  // "-log" as an argument of its own, never part of a word such as "server-logs".
  static const RE2 kLog(R"((?:^|[ \t"\n])(-log)(?:[ \t"\r\n]|$))");
  re2::StringPiece input(out), match;
  if (!RE2::PartialMatch(input, kLog, &match)) return out;
  const size_t at = static_cast<size_t>(match.data() - out.data()) + match.size();
  out.insert(at, " -mods=" + base::Join(ids, ","));
  return out;
}

Result<InstallResult> installArkAscendedMod(const std::string& root, const CatalogueItem& item) {
  auto id = arkCanonicalId(base::TrimSpace(item.external_id));
  if (!id) return Fail("invalid CurseForge mod id");
  auto lock = arkLock(root);
  if (!lock) return Fail(lock.error());
  std::vector<std::string> ids = readArkActiveMods(root);
  if (std::find(ids.begin(), ids.end(), *id) == ids.end()) {
    ids.push_back(*id);
    arkWrite(root, ids);
  } else {
    arkUpdateStartScripts(root, ids);
  }
  return InstallResult{
      .file_path = "activemods/" + *id, .plugin_type = "ark-mod", .version = item.version};
}

void removeArkActiveMod(const std::string& root, std::string_view id_text) {
  auto id = arkCanonicalId(base::TrimSpace(id_text));
  auto lock = arkLock(root);
  if (!lock) return;
  std::vector<std::string> ids = readArkActiveMods(root);
  if (id) std::erase(ids, *id);
  arkWrite(root, ids);
}

}  // namespace kv::catalogue::detail
