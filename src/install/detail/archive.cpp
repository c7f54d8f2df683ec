#include "install/detail/archive.h"

#include "archive/archive.h"

namespace kv::install::detail {

namespace {

Status extract(const Installer& in, archive::Format format, const char* label,
               const std::string& path, const std::string& dest) {
  archive::ExtractOptions opts{.format = format, .label = label, .links = archive::Links::kAsFile};
  opts.limits.max_total_bytes = in.GetSettings().max_extract_bytes;
  return archive::ExtractAll(path, dest, opts);
}

}  // namespace

Status unzip(const Installer& in, const std::string& archive_path, const std::string& dest) {
  return extract(in, archive::Format::kZip, "zip", archive_path, dest);
}

Status extractSevenZip(const Installer& in, const std::string& archive_path,
                       const std::string& dest) {
  return extract(in, archive::Format::kSevenZip, "7z", archive_path, dest);
}

}  // namespace kv::install::detail
