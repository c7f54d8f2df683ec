// The tunnel node's byte stream: frames read by the agent's frame reader, fed in pieces of
// varying size and with a small buffer so that large frames take their own path. What it reads
// must equal a plain reading of the whole stream, and a bad length must end the stream.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"
#include "tunnel/frame.h"

KV_FUZZ_TOKENS(std::string("\0\0\0\x05", 4), std::string("\0\0\0\x09\x02", 5),
               std::string("\x01\0\0\0", 4), std::string("\0\x01\0\0", 4),
               std::string("\x7f\xff\xff\xff", 4), std::string("\x01\0\0\x01", 4), "[::1]:9000",
               "127.0.0.1:", "[", "]:")

namespace {

struct Expected {
  std::vector<kv::tunnel::Frame> frames;
  bool bad_length = false;
};

std::uint32_t be32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) |
         u[3];
}

Expected plainReading(std::string_view s) {
  Expected e;
  std::size_t at = 0;
  while (s.size() - at >= 4) {
    std::uint32_t len = be32(s.data() + at);
    if (len < kv::tunnel::kMinFrameLength || len > kv::tunnel::kMaxFrameLength) {
      e.bad_length = true;
      break;
    }
    if (s.size() - at < 4 + std::size_t(len)) break;
    kv::tunnel::Frame f;
    f.type = static_cast<std::uint8_t>(s[at + 4]);
    f.id = be32(s.data() + at + 5);
    f.payload.assign(s.data() + at + 9, len - 5);
    e.frames.push_back(std::move(f));
    at += 4 + len;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::Input in(data, size);
  std::size_t buffer = 16 + in.Byte();
  std::size_t chunk = 1 + in.Byte() % 97;
  std::string_view addr = in.Until(kv::fuzz::kSplit);
  (void)kv::tunnel::SplitHostPort(addr);
  (void)kv::tunnel::ControlAddr(addr);
  (void)kv::tunnel::IOReason(addr, false);
  std::string_view stream = in.Rest();

  Expected want = plainReading(stream);
  kv::tunnel::FrameReader reader(buffer);
  std::vector<kv::tunnel::Frame> got;
  bool failed = false;
  std::size_t at = 0;
  while (!failed) {
    // Everything read so far, frame by frame.
    for (;;) {
      auto next = reader.Next();
      if (!next) {
        failed = true;
        break;
      }
      if (!*next) break;
      got.push_back(std::move(**next));
      if (got.size() % 3 == 0) reader.Recycle(std::string(got.back().payload.size(), 'x'));
    }
    if (failed || at == stream.size()) break;
    std::size_t n = std::min({chunk, reader.ReadSize(), stream.size() - at});
    if (reader.ReadSize() == 0) kv::fuzz::Fail("the reader offers no room");
    std::memcpy(reader.ReadPtr(), stream.data() + at, n);
    reader.Commit(n);
    at += n;
  }
  if (failed != want.bad_length) kv::fuzz::Fail("a bad frame length was not reported as such");
  if (got.size() != want.frames.size()) kv::fuzz::Fail("the reader read other frames");
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& a = got[i];
    const auto& b = want.frames[i];
    if (a.type != b.type || a.id != b.id || a.payload != b.payload) {
      kv::fuzz::Fail("a frame was read differently");
    }
  }
  return 0;
}
