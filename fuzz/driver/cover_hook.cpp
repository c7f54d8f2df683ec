// The coverage hooks of the instrumented libraries in every program but a fuzz target, whose
// driver defines the ones that count.
#include <cstdint>

#define KV_FUZZ_NOOP extern "C" __attribute__((weak, no_sanitize("address", "undefined"))) void

KV_FUZZ_NOOP __sanitizer_cov_trace_pc() {}
KV_FUZZ_NOOP __sanitizer_cov_trace_cmp1(std::uint8_t, std::uint8_t) {}
KV_FUZZ_NOOP __sanitizer_cov_trace_cmp2(std::uint16_t, std::uint16_t) {}
KV_FUZZ_NOOP __sanitizer_cov_trace_cmp4(std::uint32_t, std::uint32_t) {}
KV_FUZZ_NOOP __sanitizer_cov_trace_cmp8(std::uint64_t, std::uint64_t) {}
KV_FUZZ_NOOP __sanitizer_cov_trace_const_cmp1(std::uint8_t, std::uint8_t) {}
KV_FUZZ_NOOP __sanitizer_cov_trace_const_cmp2(std::uint16_t, std::uint16_t) {}
KV_FUZZ_NOOP __sanitizer_cov_trace_const_cmp4(std::uint32_t, std::uint32_t) {}
KV_FUZZ_NOOP __sanitizer_cov_trace_const_cmp8(std::uint64_t, std::uint64_t) {}
KV_FUZZ_NOOP __sanitizer_cov_trace_cmpf(float, float) {}
KV_FUZZ_NOOP __sanitizer_cov_trace_cmpd(double, double) {}
KV_FUZZ_NOOP __sanitizer_cov_trace_switch(std::uint64_t, std::uint64_t*) {}
