// One UTF-8 character at a time, strictly: no overlong forms, no surrogates, nothing past
// U+10FFFF.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/strings.h"

namespace kv::assistant::detail {

struct Utf8Char {
  char32_t code = 0;
  size_t len = 0;  // 0: no valid character starts here
};

inline Utf8Char utf8At(std::string_view s, size_t i) {
  std::uint32_t cp = 0;
  const size_t len = base::UTF8At(s, i, cp);
  if (len == 0) return {};
  return {static_cast<char32_t>(cp), len};
}

}  // namespace kv::assistant::detail
