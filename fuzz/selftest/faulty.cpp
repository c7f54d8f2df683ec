// A target with the faults the driver must catch, one per mode (KV_FUZZ_FAULT): the driver's
// own test runs it and checks that each ends the run and leaves the input behind. Empty inputs
// pass, so that the fault comes with the first mutated input.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fuzz.h"

KV_FUZZ_TOKENS("x")

namespace {

volatile int g_sink = 0;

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
  }
  return 0;
}
