// Path rules the assistant shares: lexical cleaning with "/" separators and the file manager's
// confinement of a requested path to a server folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::assistant::detail {

// The lexical form of a "/" separated path: no ".", no doubled or trailing separators, ".."
// folded where it can be ("" becomes "."). An absolute path never climbs above "/".
std::string cleanSlashPath(std::string_view path);

// Every "\" turned into "/".
std::string forwardSlashes(std::string_view path);

// The absolute, cleaned form of `path` against the working folder; nothing for a blank path.
std::optional<std::string> absoluteClean(std::string_view path);

// `inner` is `outer` or lies below it; both absolute and cleaned.
bool pathInside(std::string_view outer, std::string_view inner);

struct ResolvedPath {
  std::string abs;  // the absolute, cleaned path
  std::string rel;  // relative to the root, "/" separated; "" for the root itself
};

// A requested path taken below `root`: backslashes become slashes and leading slashes are
// dropped before it is joined to the absolute root and cleaned. Nothing when the result leaves
// the root, the root is blank, or the root or an existing element below it on the way is a link
// (or anything else that is neither a regular file nor a folder).
std::optional<ResolvedPath> resolveUnder(std::string_view root, std::string_view path);

}  // namespace kv::assistant::detail
