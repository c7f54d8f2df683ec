// BDS's response body, decoded. The output is capped while it is inflated: a small compressed
// body that would expand past the cap stops there, before the rest is ever produced.
#include <brotli/decode.h>
#include <zlib.h>

#include <memory>

#include "base/strings.h"
#include "tunnel/nethernet/http_message.h"

namespace kv::tunnel::nethernet {

namespace {

constexpr std::size_t kDecodeChunk = 16 * 1024;

Error decodeTooLarge() { return NetherNetFormatError("NetherNet response too large"); }
Error decodeInvalid() { return NetherNetFormatError("invalid compressed signaling response"); }

// Grows `out` by one chunk at most, never past the cap plus one byte (which proves "too
// large" without holding more).
bool decodeRoom(std::string& out, std::size_t* used) {
  if (*used > kNetherNetBodyLimit) return false;
  std::size_t want = std::min(*used + kDecodeChunk, kNetherNetBodyLimit + 1);
  if (out.size() < want) out.resize(want);
  return true;
}

// window_bits as inflateInit2 takes them. `members` continues with the next gzip member after
// the end of one, as a gzip reader does.
Result<std::string> inflateCapped(std::string_view in, int window_bits, bool members) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return Fail(decodeInvalid());
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  std::size_t used = 0;
  while (true) {
    if (!decodeRoom(out, &used)) return Fail(decodeTooLarge());
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(out.size() - used);
    int rc = inflate(&zs, Z_NO_FLUSH);
    used = out.size() - zs.avail_out;
    if (used > kNetherNetBodyLimit) return Fail(decodeTooLarge());
    if (rc == Z_STREAM_END) {
      if (!members || zs.avail_in == 0) break;
      if (inflateReset(&zs) != Z_OK) return Fail(decodeInvalid());
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;
    return Fail(decodeInvalid());  // corrupt data, or input ended inside the stream
  }
  out.resize(used);
  return out;
}

Result<std::string> brotliCapped(std::string_view in) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return Fail(decodeInvalid());
  const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
  std::size_t avail_in = in.size();
  std::string out;
  std::size_t used = 0;
  while (true) {
    if (!decodeRoom(out, &used)) return Fail(decodeTooLarge());
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    std::size_t avail_out = out.size() - used;
    auto rc = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out,
                                            nullptr);
    used = out.size() - avail_out;
    if (used > kNetherNetBodyLimit) return Fail(decodeTooLarge());
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return Fail(decodeInvalid());
      break;
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return Fail(decodeInvalid());  // an error, or more input needed than there is
  }
  out.resize(used);
  return out;
}

bool gzipHeaderValid(std::string_view in) {
  if (in.size() < 10) return false;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  return b(0) == 0x1f && b(1) == 0x8b && b(2) == 8 && (b(3) & 0xE0) == 0;
}

bool zlibHeaderValid(std::string_view in) {
  if (in.size() < 2) return false;
  unsigned cmf = static_cast<unsigned char>(in[0]), flg = static_cast<unsigned char>(in[1]);
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
}

}  // namespace

Result<std::string> readNetherNetResponse(std::string_view body,
                                          std::string_view content_encoding) {
  if (body.size() > kNetherNetBodyLimit) return Fail(decodeTooLarge());
  std::string coding = base::ToLower(base::TrimSpace(content_encoding));
  if (coding.empty() || coding == "identity") return std::string(body);
  if (coding == "gzip") {
    if (!gzipHeaderValid(body)) {
      return Fail(NetherNetFormatError("invalid gzip signaling response"));
    }
    return inflateCapped(body, 16 + MAX_WBITS, true);
  }
  if (coding == "deflate") {
    return inflateCapped(body, zlibHeaderValid(body) ? MAX_WBITS : -MAX_WBITS, false);
  }
  if (coding == "br") return brotliCapped(body);
  return Fail(NetherNetFormatError("unsupported signaling content encoding"));
}

}  // namespace kv::tunnel::nethernet
