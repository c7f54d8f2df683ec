#include "local/fileutil.h"

#include <filesystem>

#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/paths.h"

namespace kv::local::detail {

namespace fs = std::filesystem;

std::optional<std::string> readFileUpTo(const std::string& path, std::uintmax_t max) {
  // Opened beneath its folder: these files lie in server folders that shared users fill, and a
  // link there must not show another file, nor a pipe hold the caller.
  fs::path p = platform::PathFromUTF8(path);
  auto dir = platform::ConfinedDir::Open(p.parent_path().string());
  if (!dir) return std::nullopt;
  auto file = dir->OpenRead(p.filename().string());
  if (!file) return std::nullopt;
  auto info = file->Stat();
  if (!info || info->size > max) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = file->Read(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    if (out.size() + *n > max) return std::nullopt;
    out.append(buf, *n);
  }
  return out;
}

int fileMode(const std::string& path, int def) {
  std::error_code ec;
  auto st = fs::status(platform::PathFromUTF8(path), ec);
  if (ec || !fs::exists(st)) return def;
  return static_cast<int>(st.permissions() & fs::perms::mask);
}

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(platform::PathFromUTF8(path), ec);
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(platform::PathFromUTF8(path), ec);
}

std::string normalizeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace kv::local::detail
