// The containment rule of both systems, compiled everywhere so that each can be tested on the
// other.
#include "platform/paths.h"

#include <optional>
#include <string>
#include <vector>

namespace kv::platform {
namespace {

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = foldAscii(c);
  return out;
}

// A path taken apart: the root it starts from ("" for a relative path) and its names, cleaned.
struct Parsed {
  std::string root;
  std::vector<std::string> names;
};

// Appends the names of `rest` to `out`; nullopt when a ".." climbs above a relative start.
// `literal` keeps every name as written (the "\\?\" form, which the system does not clean).
std::optional<Parsed> addNames(Parsed out, std::string_view rest, bool windows, bool literal) {
  const bool relative = out.root.empty();
  size_t i = 0;
  while (i <= rest.size()) {
    size_t end = i;
    while (end < rest.size() && !(rest[end] == '/' || (windows && rest[end] == '\\'))) ++end;
    std::string name(rest.substr(i, end - i));
    const bool last = end == rest.size();
    i = end + 1;
    if (windows && literal) {
      // No "." or ".." is resolved beneath "\\?\": whatever they mean there is not containment.
      if (name == "." || name == "..") return std::nullopt;
    } else if (windows && name != "." && name != "..") {
      // Trimmed as the system trims them once "." and ".." are resolved: the last name loses its
      // trailing dots and spaces ("data. " is "data"), any other name one trailing dot ("data.\x"
      // is "data\x", "data \x" is not).
      if (last) {
        while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
      } else if (name.ends_with('.')) {
        name.pop_back();
        // "...\x" leaves a ".." that the system passes on as a name: no telling where it leads.
        if (name == "." || name == "..") return std::nullopt;
      }
    }
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!out.names.empty()) {
        out.names.pop_back();
      } else if (relative) {
        return std::nullopt;
      }
      // ".." at an absolute root stays at the root.
      continue;
    }
    out.names.push_back(windows ? folded(name) : std::move(name));
  }
  return out;
}

std::optional<Parsed> parsePosix(std::string_view p) {
  Parsed out;
  if (p.starts_with('/')) out.root = "/";
  return addNames(std::move(out), p, false, false);
}

bool isSep(char c) { return c == '/' || c == '\\'; }

bool isDrive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

// The next name of `p` from `i` on, moving `i` past it and its separator.
std::string_view nextName(std::string_view p, size_t& i) {
  size_t end = i;
  while (end < p.size() && !isSep(p[end])) ++end;
  std::string_view name = p.substr(i, end - i);
  i = end < p.size() ? end + 1 : end;
  return name;
}

// "server\share\rest" of a share's path: the share is the root, and its names follow.
std::optional<Parsed> parseShare(std::string_view p, bool literal) {
  size_t i = 0;
  std::string server = folded(nextName(p, i));
  std::string share = folded(nextName(p, i));
  if (server.empty()) return std::nullopt;
  return addNames(Parsed{.root = "\\\\" + server + "\\" + share}, p.substr(i), true, literal);
}

std::optional<Parsed> parseWindows(std::string_view p) {
  Parsed out;
  bool literal = false;
  // "\\?\" and "\\.\" hand the rest to the system as it stands; "\\?\UNC\s\x" is "\\s\x".
  if (p.size() >= 4 && isSep(p[0]) && isSep(p[1]) && (p[2] == '?' || p[2] == '.') && isSep(p[3])) {
    literal = p[2] == '?';
    p.remove_prefix(4);
    if (p.size() >= 3 && folded(p.substr(0, 3)) == "unc" && (p.size() == 3 || isSep(p[3]))) {
      p.remove_prefix(p.size() == 3 ? 3 : 4);
      return parseShare(p, literal);
    }
    if (!isDrive(p)) return std::nullopt;  // a device or volume name: no containment there
  }
  if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) return parseShare(p.substr(2), literal);
  if (isDrive(p)) {
    out.root = std::string(1, foldAscii(p[0])) + ":";
    p.remove_prefix(2);
    // "C:x" is relative to the drive's current folder: a root of its own kind.
    if (!p.empty() && isSep(p[0])) {
      out.root += "\\";
    } else if (literal) {
      return std::nullopt;
    }
    return addNames(std::move(out), p, true, literal);
  }
  if (!p.empty() && isSep(p[0])) out.root = "\\";  // the top of the current drive
  return addNames(std::move(out), p, true, literal);
}

}  // namespace

bool IsWithin(std::string_view path, std::string_view folder, PathRules rules) {
  if (path.empty() || folder.empty() || path.find('\0') != std::string_view::npos ||
      folder.find('\0') != std::string_view::npos) {
    return false;
  }
  const bool windows = rules == PathRules::kWindows;
  auto p = windows ? parseWindows(path) : parsePosix(path);
  auto f = windows ? parseWindows(folder) : parsePosix(folder);
  if (!p || !f || p->root != f->root || p->names.size() < f->names.size()) return false;
  for (size_t i = 0; i < f->names.size(); ++i) {
    if (p->names[i] != f->names[i]) return false;
  }
  return true;
}

}  // namespace kv::platform
