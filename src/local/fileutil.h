// Small file helpers of the per-game support: bounded reads and plain in-place writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::local::detail {

// The whole file when it can be read and holds at most `max` bytes.
std::optional<std::string> readFileUpTo(const std::string& path, std::uintmax_t max);
// The whole file, or "" when it cannot be read.
std::string readFileOrEmpty(const std::string& path);
// Replaces the file's content in place (created with `mode` when missing; an existing file's
// rights are set to `mode`).
Status writeFileInPlace(const std::string& path, std::string_view data, int mode);
// The file's permission bits, or `def` when they cannot be read.
int fileMode(const std::string& path, int def);
bool isRegularFile(const std::string& path);
bool isDirectory(const std::string& path);
// "\r\n" replaced by "\n".
std::string normalizeNewlines(std::string_view s);

}  // namespace kv::local::detail
