// Small file helpers of the per-game support: bounded reads and plain in-place writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::local::detail {

// The whole regular file when it can be read and holds at most `max` bytes; opened beneath its
// folder, so a link or a pipe in its place reads as nothing.
std::optional<std::string> readFileUpTo(const std::string& path, std::uintmax_t max);
// The file's permission bits, or `def` when they cannot be read.
int fileMode(const std::string& path, int def);
bool isRegularFile(const std::string& path);
bool isDirectory(const std::string& path);
// "\r\n" replaced by "\n".
std::string normalizeNewlines(std::string_view s);

}  // namespace kv::local::detail
