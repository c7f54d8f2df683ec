#include "palworld/save.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/strings.h"
#include "palworld/detail/cursor.h"
#include "palworld/detail/zlib.h"

namespace kv::palworld {

namespace {

constexpr std::string_view kSaveTooShort = "file is too short to be a Palworld save";

std::int32_t saveInt32At(std::string_view b, size_t at) {
  std::uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + i])) << (8 * i);
  return static_cast<std::int32_t>(v);
}

void saveAppendInt32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string saveUnsupportedType(char type) {
  return fmt::format("unsupported save compression type 0x{:02X}", static_cast<std::uint8_t>(type));
}

// The output limit of an inflate whose result must be `declared` bytes long: one byte past it,
// so that a longer stream is told apart without being inflated whole.
std::size_t saveInflateCap(std::int32_t declared) {
  return declared < 0 ? 1 : static_cast<std::size_t>(declared) + 1;
}

int saveHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace detail {

std::string inflateCapped(std::string_view in, std::size_t limit) {
  if (in.size() < 2) failFormat("zlib stream could not be opened: unexpected EOF");
  auto cmf = static_cast<std::uint8_t>(in[0]);
  auto flg = static_cast<std::uint8_t>(in[1]);
  if ((cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) {
    failFormat("zlib stream could not be opened: invalid header");
  }
  if ((flg & 0x20) != 0) failFormat("zlib stream could not be opened: invalid dictionary");
  z_stream zs{};
  if (int rc = inflateInit(&zs); rc != Z_OK) {
    failFormat(fmt::format("zlib stream could not be opened: {}", zError(rc)));
  }
  std::string out;
  std::size_t consumed = 0;
  int rc = Z_OK;
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kMaxIn = std::numeric_limits<uInt>::max();
  while (out.size() < limit) {
    if (zs.avail_in == 0 && consumed < in.size()) {
      std::size_t n = std::min(in.size() - consumed, kMaxIn);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + consumed));
      zs.avail_in = static_cast<uInt>(n);
      consumed += n;
    }
    std::size_t room = std::min(kChunk, limit - out.size());
    std::size_t before = out.size();
    out.resize(before + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(before + (room - zs.avail_out));
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && consumed == in.size()) {
      inflateEnd(&zs);
      failFormat("zlib stream could not be read: unexpected EOF");
    }
    std::string why = zs.msg != nullptr ? zs.msg : zError(rc);
    inflateEnd(&zs);
    failFormat(fmt::format("zlib stream could not be read: {}", why));
  }
  inflateEnd(&zs);
  return out;
}

std::string deflateDefault(std::string_view in) {
  z_stream zs{};
  if (int rc = deflateInit(&zs, Z_DEFAULT_COMPRESSION); rc != Z_OK) {
    failFormat(fmt::format("zlib write failed: {}", zError(rc)));
  }
  std::string out;
  std::size_t consumed = 0;
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kMaxIn = std::numeric_limits<uInt>::max();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0 && consumed < in.size()) {
      std::size_t n = std::min(in.size() - consumed, kMaxIn);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + consumed));
      zs.avail_in = static_cast<uInt>(n);
      consumed += n;
    }
    int flush = consumed == in.size() ? Z_FINISH : Z_NO_FLUSH;
    std::size_t before = out.size();
    out.resize(before + kChunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = static_cast<uInt>(kChunk);
    rc = deflate(&zs, flush);
    out.resize(before + (kChunk - zs.avail_out));
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      std::string why = zs.msg != nullptr ? zs.msg : zError(rc);
      deflateEnd(&zs);
      failFormat(fmt::format("zlib {} failed: {}", flush == Z_FINISH ? "close" : "write", why));
    }
  }
  deflateEnd(&zs);
  return out;
}

}  // namespace detail

Result<Decompressed> Decompress(std::string_view file) {
  return detail::recoverFormat([&] {
    if (file.size() < 12) detail::failFormat(std::string(kSaveTooShort));
    Decompressed out;
    std::size_t header = 12;
    std::size_t at = 0;
    if (file.substr(8, 3) == "CNK") {
      if (file.size() < 24) detail::failFormat(std::string(kSaveTooShort));
      if (file.substr(20, 3) != "PlZ")
        detail::failFormat("not a Palworld save (bad magic after CNK)");
      out.chunked = true;
      header = 24;
      at = 12;
    } else if (file.substr(8, 3) != "PlZ") {
      detail::failFormat("not a Palworld save (missing the PlZ magic)");
    }
    std::int32_t uncompressed = saveInt32At(file, at);
    std::int32_t compressed = saveInt32At(file, at + 4);
    out.type = file[at + 11];
    std::string_view body = file.substr(header);
    // Both passes are bounded before they start: by the absolute cap and by the file's size.
    const std::int64_t bound =
        std::min<std::int64_t>(kMaxSavePayloadBytes,
                               kMaxSaveExpansion * static_cast<std::int64_t>(file.size()));
    for (std::int32_t declared : {uncompressed, out.type == kZlibTwice ? compressed : 0}) {
      if (declared > bound) {
        detail::failFormat(fmt::format(
            "the save declares {} bytes of data, more than this app reads from a {}-byte file "
            "({} at most)",
            declared, file.size(), bound));
      }
    }
    if (out.type == kZlibOnce) {
      if (compressed < 0 || static_cast<std::size_t>(compressed) != body.size()) {
        detail::failFormat("compressed length in the header does not match the file");
      }
    } else if (out.type != kZlibTwice) {
      detail::failFormat(saveUnsupportedType(out.type));
    }
    if (out.type == kZlibTwice) {
      std::string first = detail::inflateCapped(body, saveInflateCap(compressed));
      if (compressed < 0 || first.size() != static_cast<std::size_t>(compressed)) {
        detail::failFormat("compressed length in the header does not match the first pass");
      }
      out.payload = detail::inflateCapped(first, saveInflateCap(uncompressed));
    } else {
      out.payload = detail::inflateCapped(body, saveInflateCap(uncompressed));
    }
    if (uncompressed < 0 || out.payload.size() != static_cast<std::size_t>(uncompressed)) {
      detail::failFormat("uncompressed length in the header does not match the payload");
    }
    return out;
  });
}

Result<std::string> Compress(std::string_view payload, char type) {
  return detail::recoverFormat([&] {
    if (type != kZlibOnce && type != kZlibTwice) detail::failFormat(saveUnsupportedType(type));
    std::string first = detail::deflateDefault(payload);
    std::string body = type == kZlibTwice ? detail::deflateDefault(first) : first;
    std::string out;
    out.reserve(12 + body.size());
    saveAppendInt32(out, static_cast<std::uint32_t>(payload.size()));
    saveAppendInt32(out, static_cast<std::uint32_t>(first.size()));
    out += "PlZ";
    out += type;
    out += body;
    return out;
  });
}

bool IsGuidText(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return saveHexDigit(c) >= 0; });
}

Result<Guid> ParseGuid(std::string_view text) {
  if (!IsGuidText(text)) return Fail(base::Quote(text) + " is not a 32-character hex id");
  Guid g{};
  for (int word = 0; word < 4; ++word) {
    std::uint32_t v = 0;
    for (int i = 0; i < 8; ++i)
      v = (v << 4) | static_cast<std::uint32_t>(saveHexDigit(text[8 * word + i]));
    for (int b = 0; b < 4; ++b) g[4 * word + b] = static_cast<std::uint8_t>((v >> (8 * b)) & 0xFF);
  }
  return g;
}

}  // namespace kv::palworld
