// The coverage hook of the instrumented libraries in every program but a fuzz target, whose
// driver defines the one that counts.
extern "C" __attribute__((weak, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {}
