// Archive extraction of the installers: zip and 7z archives unpacked through the archive
// component (every entry judged before anything is written, a failure undoes everything), link
// entries written as ordinary files holding their text, the bytes capped by
// Settings::max_extract_bytes. Messages begin with "zip" or "7z".
#pragma once

#include <string>

#include "base/error.h"
#include "install/install.h"

namespace kv::install::detail {

// Extracts every entry of a zip archive under `dest`.
Status unzip(const Installer& in, const std::string& archive_path, const std::string& dest);
// The same for a 7z archive without password.
Status extractSevenZip(const Installer& in, const std::string& archive_path,
                       const std::string& dest);

}  // namespace kv::install::detail
