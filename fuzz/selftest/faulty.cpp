// A target with the faults the driver must catch, one per mode (KV_FUZZ_FAULT): the driver's
// own test runs it and checks that each ends the run and leaves the input behind. Empty inputs
// pass, so that the fault comes with the first mutated input; the magic modes fail only for an
// input that holds a 6-byte magic, which the comparisons' feedback must find in the test's time.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "fuzz.h"

KV_FUZZ_TOKENS("x")

namespace {

volatile int g_sink = 0;

// Compared whole, as a decoder compares a file's signature.
constexpr char kMagic[] = "Kv\x9a#\x17q";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* mode = std::getenv("KV_FUZZ_FAULT");
  std::string m = mode ? mode : "";
  if (m == "overflow") {
    auto p = std::make_unique<char[]>(size);
    std::memcpy(p.get(), data, size);
    g_sink = p[size];  // one past the end
  } else if (m == "leak") {
    auto* p = new char[64];
    p[0] = static_cast<char>(data[0]);
    g_sink = p[0];
  } else if (m == "spin") {
    for (;;) g_sink = g_sink + 1;
  } else if (m == "memory") {
    auto p = std::make_unique<char[]>(300u << 20);
    g_sink = p[1];
  } else if (m == "property") {
    kv::fuzz::Fail("a property does not hold");
  } else if (m == "thread") {
    std::thread([] {
      int* p = new int[4];
      delete[] p;
      g_sink = p[0];  // used after it was freed, on another thread
    }).join();
  } else if (m == "throw") {
    throw std::runtime_error("a decoder's exception nobody caught");
  } else if (m == "thread-throw") {
    std::thread([] { throw std::runtime_error("thrown on a thread of its own"); }).join();
  } else if (m == "abort") {
    std::abort();
  } else if (m == "undefined") {
    volatile int big = std::numeric_limits<int>::max();
    g_sink = big + static_cast<int>(size);  // a signed overflow, reported by UBSan alone
  } else if (m == "leak-sometimes") {
    // Most inputs pass; one in a few leaks, among many checked together.
    if (data[0] % 8 == 3) {
      auto* p = new char[32];
      p[0] = 1;
      g_sink = p[0];
    }
  } else if (m == "magic" && size >= 6 && std::memcmp(data, kMagic, 6) == 0) {
    kv::fuzz::Fail("the magic was found");
  } else if (m == "magic-number" && size >= 6) {
    // Read as a binary header is: a 32-bit signature, then a 16-bit version.
    std::uint32_t signature;
    std::uint16_t version;
    std::memcpy(&signature, data, 4);
    std::memcpy(&version, data + 4, 2);
    if (signature == 0xe94b215aU && version == 0x17c3) kv::fuzz::Fail("the magic number was found");
  }
  return 0;
}
