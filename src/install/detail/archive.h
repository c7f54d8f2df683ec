// Archive extraction with path safety. Every entry is checked before anything is written: a
// name that is absolute, carries a drive letter or a ".." element (either separator), lands
// outside the destination, or reaches it through a link that leads out, and a link entry that
// points out, fail the whole extraction. The bytes written are capped by
// Settings::max_extract_bytes. On a failure everything this extraction created is removed and
// files it would have replaced are left as they were.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/error.h"

namespace kv::install::detail {

// Extracts every entry of a zip archive under `dest` ("zip ..." messages).
Status unzip(const std::string& archive_path, const std::string& dest);
// The same for a 7z archive without password ("7z ..." messages).
Status extractSevenZip(const std::string& archive_path, const std::string& dest);

// Makes `dest` absolute, creates it (0755) and resolves its links: {absolute, resolved}.
kv::Result<std::pair<std::string, std::string>> prepareArchiveDestination(const std::string& dest);
// Whether the nearest existing folder above `target` lies at or inside `resolved_root` once its
// links are resolved.
bool tarParentWithin(const std::string& resolved_root, const std::string& target);

// Reads up to n bytes into buf; 0 at the end.
using ByteReader = std::function<kv::Result<size_t>(char* buf, size_t n)>;
// Writes one regular file from `read` through a ".kestrova-extract-*" temporary file beside
// `target` with permission bits `perm`, then renames it over `target`.
Status extractTarRegular(const ByteReader& read, const std::string& target, int perm);

}  // namespace kv::install::detail
