// Walking text one user-perceived character (or escape sequence) at a time.
#pragma once

#include <string_view>

namespace kv::tui {

struct Cluster {
  size_t len = 0;       // bytes
  int width = 0;        // cells
  bool escape = false;  // an escape sequence (CSI, OSC or a two-byte one)
};

// The character cluster or escape sequence that starts at byte `i` of `s` (i < s.size()).
// Invalid UTF-8 bytes are clusters of one byte and one cell.
Cluster NextCluster(std::string_view s, size_t i);

}  // namespace kv::tui
