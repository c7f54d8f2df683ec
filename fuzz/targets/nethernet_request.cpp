// A player's request to the NetherNet signalling proxy: read whole and fed in pieces of varying
// size, the reader must come to the same request or the same error, and hold no more than its
// caps. Also the hop-by-hop helpers on what it read.
#include <algorithm>
#include <string>

#include "fuzz.h"
#include "tunnel/nethernet/http_message.h"

KV_FUZZ_TOKENS("POST /ws/signaling HTTP/1.1\r\n", "GET / HTTP/1.0\r\n",
               "Content-Length: ", "Content-Length: 0\r\n", "Transfer-Encoding: chunked\r\n",
               "Connection: ", "Host: 127.0.0.1\r\n", "\r\n\r\n", "\r\n", "\n", ": ", " ",
               "\x16\x03\x01", "Expect: 100-continue\r\n", "HTTP/1.1", "keep-alive, Upgrade", "\t")

namespace nn = kv::tunnel::nethernet;

namespace {

struct Outcome {
  bool done = false;
  std::string error;
  nn::NetherNetRequest request;
};

Outcome readInPieces(std::string_view stream, std::size_t piece) {
  nn::NetherNetProgress progress;
  nn::NetherNetRequestReader reader(&progress);
  Outcome out;
  auto state = nn::NetherNetRequestReader::State::kNeedMore;
  for (std::size_t at = 0; at < stream.size() && state == decltype(state)::kNeedMore; at += piece) {
    state = reader.Feed(stream.substr(at, piece));
    if (progress.header_bytes > nn::kNetherNetHeaderLimit + stream.size()) {
      kv::fuzz::Fail("header bytes counted beyond what arrived");
    }
  }
  if (state == decltype(state)::kDone) {
    out.done = true;
    out.request = std::move(reader.request());
    if (out.request.body.size() > nn::kNetherNetBodyLimit) kv::fuzz::Fail("body beyond its cap");
    (void)nn::netherNetConnectionHeaders(out.request.headers);
    for (const auto& [name, values] : out.request.headers) {
      (void)nn::netherNetHopByHop(name);
      if (nn::netherNetCanonicalName(name) != name) kv::fuzz::Fail("a header name not canonical");
    }
  } else {
    out.error = reader.End(kv::Error(nn::ErrNetherNetEOF)).What();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::Input in(data, size);
  std::size_t piece = 1 + in.Byte() % 64;
  std::string_view stream = in.Rest();

  nn::NetherNetProgress progress;
  auto whole = nn::readNetherNetRequest(stream, &progress);
  Outcome pieces = readInPieces(stream, piece);
  if (whole.has_value() != pieces.done) kv::fuzz::Fail("pieces and whole disagree on success");
  if (whole) {
    const auto& a = *whole;
    const auto& b = pieces.request;
    if (a.method != b.method || a.target != b.target || a.headers != b.headers ||
        a.body != b.body) {
      kv::fuzz::Fail("pieces and whole read different requests");
    }
  } else if (whole.error().What() != pieces.error) {
    kv::fuzz::Fail("pieces and whole fail differently: " + whole.error().What() + " / " +
                   pieces.error);
  }
  return 0;
}
