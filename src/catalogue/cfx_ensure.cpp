#include <re2/re2.h>

#include <filesystem>
#include <optional>

#include "base/strings.h"
#include "catalogue/detail/files.h"
#include "catalogue/detail/sources.h"
#include "local/fx.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/paths.h"

namespace kv::catalogue::detail {

namespace {

bool ensureBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The rest of `line` after optional blanks, "ensure" (any case) and at least one blank; nullopt
// when the line is no ensure line.
std::optional<std::string_view> ensureArgument(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && ensureBlank(line[i])) ++i;
  if (!base::StartsWithFold(line.substr(i), "ensure")) return std::nullopt;
  i += 6;
  const size_t gap = i;
  while (i < line.size() && ensureBlank(line[i])) ++i;
  if (i == gap) return std::nullopt;
  return line.substr(i);
}

// "ensure <name>" with nothing but blanks after the name; the name's letters in any case.
bool ensureLineOf(std::string_view line, std::string_view name) {
  auto arg = ensureArgument(line);
  if (!arg || arg->size() < name.size() || !base::EqualFold(arg->substr(0, name.size()), name)) {
    return false;
  }
  for (char c : arg->substr(name.size())) {
    if (!ensureBlank(c)) return false;
  }
  return true;
}

// An ensure line that names some resource.
bool ensureLineAny(std::string_view line) {
  auto arg = ensureArgument(line);
  if (!arg) return false;
  for (char c : *arg) {
    if (!ensureBlank(c)) return true;
  }
  return false;
}

}  // namespace

std::string withEnsure(std::string_view text, std::string_view name) {
  std::vector<std::string> lines = base::Split(text, '\n');
  size_t last = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (ensureLineOf(lines[i], name)) return std::string(text);
    if (ensureLineAny(lines[i])) last = i;
  }
  std::string line = "ensure " + std::string(name);
  if (last < lines.size()) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last) + 1, line);
  } else {
    lines.push_back(line);
  }
  return base::Join(lines, "\n");
}

std::string withoutEnsure(std::string_view text, std::string_view name) {
  // The name goes into the pattern as literal text, so a resource called "a.b" or "x+" never
  // removes another resource's line.
  RE2 pattern("(?im)^\\s*ensure\\s+" + RE2::QuoteMeta(name) + "(?:\\s+|\\z)");
  std::string out(text);
  if (!pattern.ok()) return out;
  RE2::GlobalReplace(&out, pattern, "");
  return out;
}

std::string cfxServerCfg(const std::string& root) {
  namespace fs = std::filesystem;
  if (auto imported = local::ReadFXImport(root)) {
    return fileExists(imported->CfgPath) ? imported->CfgPath : "";
  }
  return firstExisting({(platform::PathFromUTF8(root) / "server-data" / "server.cfg").string(),
                        (platform::PathFromUTF8(root) / "server.cfg").string()});
}

namespace {

Status rewriteServerCfg(const std::string& root,
                        std::string (*change)(std::string_view, std::string_view),
                        std::string_view name) {
  const std::string cfg = cfxServerCfg(root);
  if (cfg.empty()) return Ok();
  auto rel = platform::InsideFolder(root, cfg);
  if (!rel) return Fail(rel.error());
  // Read and replaced beneath the server folder: a link there leads nowhere.
  constexpr size_t kCfgCap = 4 << 20;
  auto text = platform::ReadInFolder(root, *rel, kCfgCap);
  if (!text) return Fail(text.error());
  std::string changed = change(*text, name);
  if (changed == *text) return Ok();
  return platform::ReplaceInFolder(root, *rel, changed, platform::kSharedFileMode);
}

}  // namespace

Status addEnsure(const std::string& root, std::string_view name) {
  return rewriteServerCfg(root, withEnsure, name);
}

Status removeEnsure(const std::string& root, std::string_view name) {
  return rewriteServerCfg(root, withoutEnsure, name);
}

}  // namespace kv::catalogue::detail
