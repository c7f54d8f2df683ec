// The caps of the panel's file manager, settings of the run that serves the panel.
#pragma once

#include <cstdint>

namespace kv::webpanel {

struct FileLimits {
  std::uint64_t max_write_bytes = 16ull << 20;      // a file saved from the browser's editor
  std::uint64_t max_upload_bytes = 4ull << 30;      // one upload or uploaded archive
  std::uint64_t max_extract_bytes = 20ull << 30;    // all files of one extraction together
  std::uint64_t extract_free_reserve = 1ull << 30;  // free space an extraction always leaves
  std::uint64_t max_extract_entries = 200'000;      // entries of one archive
};

// Extractions one account may run at once: each keeps a handler worker and a core busy.
inline constexpr int kMaxExtractionsPerAccount = 2;

// Uploads (file and support ones) in progress at once for one account, whatever its sessions,
// and for the whole panel: each holds a connection and a staging file while its bytes arrive.
inline constexpr int kMaxUploadsPerAccount = 4;
inline constexpr int kMaxUploadsInTotal = 16;

}  // namespace kv::webpanel
