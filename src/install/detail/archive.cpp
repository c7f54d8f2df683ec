#include "install/detail/archive.h"

#include "archive/archive.h"
#include "install/settings.h"

namespace kv::install::detail {

namespace {

Status extract(archive::Format format, const char* label, const std::string& path,
               const std::string& dest) {
  archive::ExtractOptions opts{.format = format, .label = label, .links = archive::Links::kAsFile};
  opts.limits.max_total_bytes = GetSettings().max_extract_bytes;
  return archive::ExtractAll(path, dest, opts);
}

}  // namespace

Status unzip(const std::string& archive_path, const std::string& dest) {
  return extract(archive::Format::kZip, "zip", archive_path, dest);
}

Status extractSevenZip(const std::string& archive_path, const std::string& dest) {
  return extract(archive::Format::kSevenZip, "7z", archive_path, dest);
}

}  // namespace kv::install::detail
