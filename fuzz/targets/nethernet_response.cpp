// The body of BDS's signalling response, decoded by the Content-Encoding it names (gzip,
// deflate, brotli, none): the output stays within its cap whatever the input inflates to.
#include <string>

#include "fuzz.h"
#include "tunnel/nethernet/http_message.h"

KV_FUZZ_TOKENS(std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10), std::string("\x78\x9c", 2),
               std::string("\x78\x01", 2), std::string("\x78\xda", 2), std::string("\x03\0", 2),
               "gzip", "deflate", "br", "identity", "x-gzip", ", ")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* kEncodings[] = {"", "gzip", "deflate", "br", "identity", "GZIP", "x-gzip"};
  kv::fuzz::Input in(data, size);
  std::uint8_t pick = in.Byte();
  std::string encoding = pick < 224 ? kEncodings[pick % std::size(kEncodings)]
                                    : std::string(in.Until(kv::fuzz::kSplit));
  auto out = kv::tunnel::nethernet::readNetherNetResponse(in.Rest(), encoding);
  if (out && out->size() > kv::tunnel::nethernet::kNetherNetBodyLimit) {
    kv::fuzz::Fail("decoded body beyond its cap");
  }
  return 0;
}
