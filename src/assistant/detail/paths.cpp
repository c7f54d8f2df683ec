#include "assistant/detail/paths.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/strings.h"
#include "platform/confined.h"
#include "platform/paths.h"

namespace kv::assistant::detail {

std::string cleanSlashPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string forwardSlashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::optional<std::string> absoluteClean(std::string_view path) {
  if (base::TrimSpace(path).empty() || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(platform::PathFromUTF8(std::string(path)), ec);
  if (ec) return std::nullopt;
  return cleanSlashPath(abs.string());
}

bool pathInside(std::string_view outer, std::string_view inner) {
  return platform::IsWithin(inner, outer);
}

std::optional<ResolvedPath> resolveUnder(std::string_view root, std::string_view path) {
  auto base = absoluteClean(root);
  if (!base || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string requested = forwardSlashes(path);
  size_t lead = requested.find_first_not_of('/');
  requested.erase(0, lead == std::string::npos ? requested.size() : lead);
  std::string joined = cleanSlashPath(*base + "/" + requested);
  if (!pathInside(*base, joined)) return std::nullopt;
  ResolvedPath out{.abs = joined, .rel = ""};
  if (joined != *base) out.rel = joined.substr(*base == "/" ? 1 : base->size() + 1);

  // The root and each existing element below it, outermost first; a missing element ends the
  // walk, since nothing below it exists either.
  std::string walk = *base;
  auto linked = [](const std::string& p) -> std::optional<bool> {
    auto info = platform::StatPath(p, false);
    if (!info) {
      if (Is(info.error(), ErrNotFound) || Is(info.error(), ErrNotADirectory)) return std::nullopt;
      return true;
    }
    return info->type == platform::FileType::kLink;
  };
  auto top = linked(walk);
  if (top.value_or(false)) return std::nullopt;
  if (!top) return out;
  for (const auto& part : base::Split(out.rel, '/')) {
    if (part.empty()) continue;
    walk += (walk == "/" ? "" : "/") + part;
    auto l = linked(walk);
    if (!l) break;
    if (*l) return std::nullopt;
  }
  return out;
}

}  // namespace kv::assistant::detail
