// Builds zip, 7z and tar.gz fixtures with libarchive's own writer, names and link texts stored
// exactly as given (header only: the test programs that use it link libarchive already).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/locale.h"

namespace kv::testing {

enum class ArchiveFormat { kZip, kSevenZip, kTarGz };

struct ArchiveEntry {
  enum Type { kFile, kDir, kSymlink, kHardlink, kFifo };
  std::string name;
  std::string data;
  Type type = kFile;
  std::string link;  // symlink or hardlink target
  int perm = 0644;
};

// An archive member that begins as a PNG image does: the signature, then `n` bytes of `fill`.
inline std::string PngBytes(size_t n, char fill = 'p') {
  return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(n, fill);
}

// Writes the archive to `path`.
// A UTF-8 name in the system's wide characters.
inline std::wstring wideName(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

inline void WriteArchive(const std::string& path, ArchiveFormat format,
                         const std::vector<ArchiveEntry>& entries) {
  platform::ScopedUTF8Text utf8;  // names may be in any language
  ::archive* a = archive_write_new();
  ASSERT_NE(a, nullptr);
  switch (format) {
    case ArchiveFormat::kZip:
      ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
      // Names as UTF-8, marked so, as on a system whose text is UTF-8 (Windows's is not).
      ASSERT_EQ(archive_write_set_options(a, "zip:hdrcharset=UTF-8"), ARCHIVE_OK);
      break;
    case ArchiveFormat::kSevenZip:
      ASSERT_EQ(archive_write_set_format_7zip(a), ARCHIVE_OK);
      break;
    case ArchiveFormat::kTarGz:
      ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
      ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
      break;
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, e.name.c_str());
#ifdef _WIN32
    // Libarchive on Windows converts names from their wide form, as archive/writer.cpp says.
    archive_entry_copy_pathname_w(entry, wideName(e.name).c_str());
#endif
    archive_entry_set_perm(entry, static_cast<mode_t>(e.perm));
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.type) {
      case ArchiveEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_size(entry, 0);
        break;
      case ArchiveEntry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink_utf8(entry, e.link.c_str());
#ifdef _WIN32
        archive_entry_copy_symlink_w(entry, wideName(e.link).c_str());
#endif
        archive_entry_set_size(entry, 0);
        break;
      case ArchiveEntry::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink_utf8(entry, e.link.c_str());
#ifdef _WIN32
        archive_entry_copy_hardlink_w(entry, wideName(e.link).c_str());
#endif
        archive_entry_set_size(entry, 0);
        break;
      case ArchiveEntry::kFifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        archive_entry_set_size(entry, 0);
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == ArchiveEntry::kFile && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
  archive_write_free(a);
}

}  // namespace kv::testing
