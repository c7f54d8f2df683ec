// The container's zlib streams; failures throw FormatError (cursor.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::palworld::detail {

// Inflates one zlib stream (no preset dictionary), producing at most `limit` bytes: a stream
// with more to give stops there, and the caller sees a result of exactly `limit` bytes.
std::string inflateCapped(std::string_view in, std::size_t limit);
// One zlib stream at the default level.
std::string deflateDefault(std::string_view in);

}  // namespace kv::palworld::detail
