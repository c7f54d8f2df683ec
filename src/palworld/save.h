// Palworld's save files: the compressed container around a GVAS payload ("PlZ", and the chunked
// "CNK" form, which is read but never written), and the 16-byte ids the saves hold. Pure
// functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::palworld {

// The two compression types of the container: one zlib stream, or a zlib stream whose content
// is itself a zlib stream.
inline constexpr char kZlibOnce = '1';
inline constexpr char kZlibTwice = '2';

struct Decompressed {
  std::string payload;   // the GVAS payload
  char type = 0;         // kZlibOnce or kZlibTwice
  bool chunked = false;  // the file has the "CNK" outer header
};

// The largest payload a save may declare, and how many times its file's size. Real worlds stay
// far below both: their property streams compress some ten times over, not a thousand (one
// deflate pass cannot pass 1032:1), and the largest worlds hold a few hundred megabytes. A
// header past either is refused before anything is inflated, so that a few kilobytes cannot
// make the program hold a gigabyte.
inline constexpr std::int64_t kMaxSavePayloadBytes = 512ll << 20;
inline constexpr std::int64_t kMaxSaveExpansion = 1024;

// The payload of a save file. The lengths in the header bound the inflating: a stream that
// inflates to more than its header says stops one byte past it and fails, whatever its real
// size; a header that declares more than the bounds above fails at once.
Result<Decompressed> Decompress(std::string_view file);
// A save file (plain "PlZ" container) holding `payload` compressed with `type`.
Result<std::string> Compress(std::string_view payload, char type);

// 16 bytes: four 32-bit words, each stored little-endian.
using Guid = std::array<std::uint8_t, 16>;

// The co-op host's fixed player id.
inline constexpr std::string_view kHostID = "00000000000000000000000000000001";

// Exactly 32 characters, each a hexadecimal digit.
bool IsGuidText(std::string_view text);
// The bytes of a 32-digit id: digits 8k to 8k+7 are word k.
Result<Guid> ParseGuid(std::string_view text);

}  // namespace kv::palworld
