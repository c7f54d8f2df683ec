#include "platform/terminal.h"

namespace kv::platform {

// Windows has no C library table of character widths; the caller's own rules (a cell for each
// spacing mark) serve there.
std::optional<int> CharCells(char32_t) { return std::nullopt; }

}  // namespace kv::platform
