// The mutation driver every fuzz target links. It replays the saved inputs (seed corpus and
// earlier findings) and then, for a bounded time, feeds mutated copies of them to the target.
// A crash or sanitizer report, an exception or abort, an input that runs longer than the time
// limit, one that holds more memory than the memory limit, and a leak end the run with status 1
// and leave the input in the regressions folder, from where every later run replays it first.
// The inputs kept for new coverage go to the work folder (--work), which the next run starts
// from, so that a run goes on where the last one stopped.
//
//   <target> [--seconds N] [--timeout-ms N] [--max-len N] [--rss-mb N] [--seed N]
//            [--corpus DIR]... [--regressions DIR] [--work DIR] [FILE]...
//
// Without --seconds (or with 0) it only replays.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fuzz.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#define KV_FUZZ_SANITIZED 1
#endif

#if KV_FUZZ_SANITIZED
// OpenSSL keeps the random generator's state per thread; on a server's worker thread that is
// still parked when the process ends, the leak check cannot see where that state hangs and
// reports it. OpenSSL is built without frame pointers, so such a report names no caller to
// match: every allocation of the library is left out, and nothing else.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
// An abort (a failed assertion, std::terminate) is a finding like any crash: the sanitizer
// reports it and the death callback saves the input.
extern "C" const char* __asan_default_options() { return "handle_abort=1"; }
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  double seconds = 0;
  int timeout_ms = 1000;
  std::size_t max_len = 4096;
  std::size_t rss_mb = 256;
  std::uint64_t seed = 0;
  std::vector<std::string> corpus;
  std::string regressions;
  std::string work;
  std::string hunt;  // a folder of inputs to replay one by one, each followed by a leak check
  std::vector<std::string> files;
};

// The input being run, for the death callback and the watchdog; written only by the main thread
// between runs.
const std::string* g_current = nullptr;
// The file the current input came from; empty for a mutated input, which is saved.
const std::string* g_current_file = nullptr;
std::string g_regressions;
std::string g_name = "fuzz";
std::atomic<std::int64_t> g_started_ns{0};  // 0: no input running
std::atomic<std::clock_t> g_started_cpu{0};
std::atomic<bool> g_saved{false};

// Memory the target holds beyond what it held before the input, and the counts of allocations
// and releases during the input (all threads).
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_base{0};
std::atomic<std::int64_t> g_mallocs{0};
std::atomic<std::int64_t> g_frees{0};
std::atomic<bool> g_counting{false};
std::int64_t g_limit_bytes = 256ll << 20;

// Edge coverage of the decoder libraries built with -fsanitize-coverage=trace-pc: every
// instrumented block reports here, and an input that reaches an edge (or a hit count class of
// one) never seen before joins the inputs the mutator starts from.
constexpr std::size_t kMapSize = 1 << 16;
std::uint8_t g_map[kMapSize];
std::uint8_t g_seen[kMapSize];
bool g_instrumented = false;

// The hit count classes of an edge: 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128 and more.
std::uint8_t countClass(std::uint8_t n) {
  if (n == 0) return 0;
  if (n <= 3) return static_cast<std::uint8_t>(1u << (n - 1));
  if (n <= 7) return 8;
  if (n <= 15) return 16;
  if (n <= 31) return 32;
  if (n <= 127) return 64;
  return 128;
}

// Folds the input's map into what was seen; true when something was new.
bool newCoverage() {
  bool grew = false;
  for (std::size_t i = 0; i < kMapSize; ++i) {
    if (g_map[i] == 0) continue;
    std::uint8_t c = countClass(g_map[i]);
    if ((g_seen[i] | c) != g_seen[i]) {
      g_seen[i] |= c;
      grew = true;
    }
  }
  return grew;
}

std::size_t edgesSeen() {
  std::size_t n = 0;
  for (auto b : g_seen) n += b != 0;
  return n;
}

std::uint64_t fnv(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// What the decoders compared the input with: the operands of the instrumented libraries'
// comparisons and switches, and both sides of memcmp and string comparisons (the sanitizer's
// hooks). The mutator finds one side in an input and writes the other there, so that a magic
// number or keyword is matched whole, the way the decoder reads it, rather than byte by byte by
// chance. The hooks run inside instrumented code, so they call nothing that could be
// instrumented in turn (an inline function of the standard library may be): compiler builtins
// only. Written from any thread without a lock: a torn entry only makes one poor mutation.
struct CmpValue {
  std::uint64_t seen;    // the side that may have come from the input
  std::uint64_t wanted;  // the side it was compared with
  std::uint8_t size;     // 0: empty
};
constexpr std::size_t kCmpSlots = 1 << 12;
CmpValue g_cmp[kCmpSlots];
// The slots in use, in the order they were first filled, so that the mutator picks among them
// rather than among thousands of empty ones.
std::uint32_t g_cmp_filled[kCmpSlots];
std::uint32_t g_cmp_filled_n = 0;

struct CmpText {
  std::uint8_t size;  // 0: empty
  char a[32];
  char b[32];
};
constexpr std::size_t kTextSlots = 1 << 9;
CmpText g_texts[kTextSlots];
std::uint32_t g_texts_filled[kTextSlots];
std::uint32_t g_texts_filled_n = 0;
bool g_texts_busy = false;
int g_recording = 0;  // 1 while an input runs

__attribute__((no_sanitize("address", "undefined"))) inline bool recording() {
  return __atomic_load_n(&g_recording, __ATOMIC_RELAXED) != 0;
}

__attribute__((no_sanitize("address", "undefined"))) void noteValues(std::uint64_t seen,
                                                                      std::uint64_t wanted,
                                                                      std::uint8_t size) {
  if (seen == wanted || wanted < 2 || !recording()) return;  // 0 and 1 say nothing
  auto slot = static_cast<std::uint32_t>(((wanted + size) * 0x9E3779B97F4A7C15ull) >> 52);
  auto& e = g_cmp[slot];
  __atomic_store_n(&e.seen, seen, __ATOMIC_RELAXED);
  __atomic_store_n(&e.wanted, wanted, __ATOMIC_RELAXED);
  if (__atomic_exchange_n(&e.size, size, __ATOMIC_RELAXED) == 0) {
    auto n = __atomic_fetch_add(&g_cmp_filled_n, 1, __ATOMIC_RELAXED);
    if (n < kCmpSlots) __atomic_store_n(&g_cmp_filled[n], slot, __ATOMIC_RELAXED);
  }
}

__attribute__((no_sanitize("address", "undefined"))) void noteTexts(const void* p1,
                                                                     const void* p2,
                                                                     std::size_t n) {
  if (n < 2 || p1 == nullptr || p2 == nullptr || !recording()) return;
  if (n > sizeof(CmpText::a)) n = sizeof(CmpText::a);
  const auto* a = static_cast<const unsigned char*>(p1);
  const auto* b = static_cast<const unsigned char*>(p2);
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ a[i] ^ (b[i] << 8)) * 1099511628211ull;
  if (__atomic_test_and_set(&g_texts_busy, __ATOMIC_ACQUIRE)) return;  // another thread: skip
  auto slot = static_cast<std::uint32_t>(h & (kTextSlots - 1));
  auto& e = g_texts[slot];
  for (std::size_t i = 0; i < n; ++i) {
    e.a[i] = static_cast<char>(a[i]);
    e.b[i] = static_cast<char>(b[i]);
  }
  if (e.size == 0 && g_texts_filled_n < kTextSlots) g_texts_filled[g_texts_filled_n++] = slot;
  e.size = static_cast<std::uint8_t>(n);
  __atomic_clear(&g_texts_busy, __ATOMIC_RELEASE);
}

std::string littleEndian(std::uint64_t v, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// Replaces the first `from` in `s` by `to` (same length); false when `s` has no `from`.
bool replaceIn(std::string& s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at == std::string::npos) return false;
  s.replace(at, from.size(), to);
  return true;
}

// One mutation from what the comparisons saw: one side replaced by the other where the input
// holds it, else the wanted side (as bytes in either order, or as decimal text) for the caller
// to insert. False when no comparison has been seen yet.
bool fromComparisons(std::mt19937_64& rng, std::string& s, std::string* insert) {
  // Pairs whose one side this input holds are worth most: look for one among many first.
  std::string fallback;
  std::size_t values = std::min<std::size_t>(__atomic_load_n(&g_cmp_filled_n, __ATOMIC_RELAXED),
                                             kCmpSlots);
  for (int tries = 0; tries < 16; ++tries) {
    if (rng() % 4 == 0 || values == 0) {
      while (__atomic_test_and_set(&g_texts_busy, __ATOMIC_ACQUIRE)) {
      }
      std::string a, b;
      if (g_texts_filled_n > 0) {
        auto& t = g_texts[g_texts_filled[rng() % g_texts_filled_n]];
        a.assign(t.a, t.size);
        b.assign(t.b, t.size);
      }
      __atomic_clear(&g_texts_busy, __ATOMIC_RELEASE);
      if (a.empty()) continue;
      if (rng() % 2) std::swap(a, b);
      if (replaceIn(s, a, b)) return true;
      fallback = b;
      continue;
    }
    auto& e = g_cmp[__atomic_load_n(&g_cmp_filled[rng() % values], __ATOMIC_RELAXED)];
    std::size_t size = __atomic_load_n(&e.size, __ATOMIC_RELAXED);
    if (size == 0) continue;
    std::uint64_t seen = __atomic_load_n(&e.seen, __ATOMIC_RELAXED);
    std::uint64_t wanted = __atomic_load_n(&e.wanted, __ATOMIC_RELAXED);
    std::string from = littleEndian(seen, size), to = littleEndian(wanted, size);
    if (rng() % 2) {
      std::reverse(from.begin(), from.end());
      std::reverse(to.begin(), to.end());
    }
    if (replaceIn(s, from, to)) return true;
    if (replaceIn(s, std::to_string(seen), std::to_string(wanted))) return true;
    fallback = rng() % 3 == 0 ? std::to_string(wanted) : to;
  }
  if (fallback.empty()) return false;
  // The pair was seen with another input. Binary formats compare their headers first, so the
  // wanted bytes often belong at the start.
  if (rng() % 4 == 0) {
    s.replace(0, std::min(s.size(), fallback.size()), fallback);
  } else {
    *insert = fallback;
  }
  return true;
}

// Saves the current input once; safe to call from the death callback and the watchdog.
void saveCurrent(const char* what) {
  g_counting = false;  // saving allocates: not the input's memory
  if (g_current == nullptr || g_saved.exchange(true)) return;
  if (g_current_file != nullptr) {
    std::fprintf(stderr, "\n%s: %s: the saved input %s\n", g_name.c_str(), what,
                 g_current_file->c_str());
    return;
  }
  char name[64];
  std::snprintf(name, sizeof name, "%s-%016llx", what,
                static_cast<unsigned long long>(fnv(*g_current)));
  std::string dir = g_regressions.empty() ? std::string(".") : g_regressions;
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string path = (fs::path(dir) / name).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(g_current->data(), static_cast<std::streamsize>(g_current->size()));
  out.close();
  std::fprintf(stderr, "\n%s: %s: input of %zu bytes saved as %s\n", g_name.c_str(), what,
               g_current->size(), path.c_str());
}

[[noreturn]] void finding(const char* what) {
  saveCurrent(what);
  std::fflush(stderr);
  std::_Exit(1);
}

void onDeath() { saveCurrent("crash"); }

// An exception that leaves a thread of the target ends up here.
void onTerminate() {
  std::string what = "an unknown exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = std::string("an exception: ") + x.what();
    } catch (...) {
    }
  } else {
    what = "std::terminate without an exception";
  }
  std::fprintf(stderr, "%s: %s\n", g_name.c_str(), what.c_str());
  finding("crash");
}

#if KV_FUZZ_SANITIZED
void mallocHook(const volatile void*, std::size_t size) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  auto live = g_live.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
              static_cast<std::int64_t>(size);
  if (static_cast<std::int64_t>(size) > g_limit_bytes ||
      live - g_base.load(std::memory_order_relaxed) > g_limit_bytes) {
    g_counting = false;
    std::fprintf(stderr, "%s: out of memory: %zu bytes in one allocation, %lld held\n",
                 g_name.c_str(), size, static_cast<long long>(live - g_base.load()));
    finding("oom");
  }
}
void freeHook(const volatile void* p) {
  if (p == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  g_frees.fetch_add(1, std::memory_order_relaxed);
  g_live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)),
                   std::memory_order_relaxed);
}
#endif

// Ends the run when an input takes more processor time than the limit, or a minute on the
// clock (an input that makes a server wait for ever). Processor time, because the machine may
// be busy with other work and the driver runs at a low priority: on a loaded machine a process
// at the lowest priority can wait seconds for its turn.
void watchdog(std::stop_token stop, int timeout_ms) {
  while (!stop.stop_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto started = g_started_ns.load();
    if (started == 0) continue;
    auto ran_ms = (Clock::now().time_since_epoch().count() - started) / 1'000'000;
    auto cpu_ms = (std::clock() - g_started_cpu.load()) * 1000 / CLOCKS_PER_SEC;
    if (g_started_ns.load() != started) continue;
    if (cpu_ms > timeout_ms || ran_ms > std::max<std::int64_t>(60'000, 10 * timeout_ms)) {
      std::fprintf(stderr, "%s: an input ran for %lld ms (%lld ms of processor time)\n",
                   g_name.c_str(), static_cast<long long>(ran_ms), static_cast<long long>(cpu_ms));
      finding("timeout");
    }
  }
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Saved {
  std::string path;
  std::string bytes;
};

void collect(const std::string& where, std::vector<Saved>* out) {
  std::error_code ec;
  if (fs::is_regular_file(where, ec)) {
    out->push_back({where, readFile(where)});
    return;
  }
  if (!fs::is_directory(where, ec)) return;
  std::vector<fs::path> paths;
  for (auto& e : fs::recursive_directory_iterator(where, ec)) {
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  for (auto& p : paths) out->push_back({p.string(), readFile(p)});
}

constexpr std::size_t kMaxPool = 20000;

// Leak checks between inputs cost a scan of the heap each, so they take at most a fifth of the
// run's time: an input that allocated more than it released waits, with the others since the
// last check, for the next one. A check that finds a leak has those inputs
// replayed in a fresh process of this program, a check after each, so that the leak is saved
// with the input that made it (and one that no input makes alone, as memory a server's thread
// held in flight, is not taken for one).
constexpr std::size_t kMaxUnchecked = 256;
std::vector<std::string> g_unchecked;
Clock::time_point g_checks_since = Clock::now();
double g_check_seconds = 0;
std::string g_self;      // this program, for the replay
bool g_hunting = false;  // this process is the replay

void writeInput(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void huntLeak(std::vector<std::string> inputs);

void leakCheck(bool force) {
#if KV_FUZZ_SANITIZED
  if (g_unchecked.empty()) return;
  double elapsed = std::chrono::duration<double>(Clock::now() - g_checks_since).count();
  if (!force && g_unchecked.size() < kMaxUnchecked && g_check_seconds > elapsed / 5) return;
  auto t0 = Clock::now();
  bool leaked = __lsan_do_recoverable_leak_check() != 0;
  g_check_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<std::string> suspects;
  suspects.swap(g_unchecked);
  if (!leaked) return;
  if (g_hunting) {  // a fresh process, checked after each input: this one leaked
    g_current = &suspects.back();
    g_current_file = nullptr;
    finding("leak");
  }
  huntLeak(std::move(suspects));
#else
  (void)force;
  g_unchecked.clear();
#endif
}

// Runs one input; true when it reached new coverage.
bool runOne(const std::string& input, const std::string* file = nullptr) {
  std::memset(g_map, 0, sizeof g_map);
  g_current = &input;
  g_current_file = file;
#if KV_FUZZ_SANITIZED
  g_mallocs = 0;
  g_frees = 0;
  g_base = g_live.load();
  g_counting = true;
#endif
  g_started_cpu = std::clock();
  g_started_ns = Clock::now().time_since_epoch().count();
  __atomic_store_n(&g_recording, 1, __ATOMIC_RELAXED);
  try {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  } catch (const std::exception& e) {
    g_started_ns = 0;
    std::fprintf(stderr, "%s: the target threw an exception: %s\n", g_name.c_str(), e.what());
    finding("crash");
  } catch (...) {
    g_started_ns = 0;
    std::fprintf(stderr, "%s: the target threw something that is not an exception\n",
                 g_name.c_str());
    finding("crash");
  }
  __atomic_store_n(&g_recording, 0, __ATOMIC_RELAXED);
  g_started_ns = 0;
#if KV_FUZZ_SANITIZED
  g_counting = false;
  // More allocations than releases may be a leak.
  if (g_mallocs.load() > g_frees.load()) g_unchecked.push_back(input);
#endif
  bool grew = newCoverage();
  leakCheck(false);
  g_current = nullptr;
  return grew;
}

void huntLeak(std::vector<std::string> inputs) {
  std::fprintf(stderr, "%s: a leak among the last %zu inputs; replaying them one by one\n",
               g_name.c_str(), inputs.size());
  std::error_code ec;
  auto dir = fs::temp_directory_path() / ("kv-fuzz-leak-" + std::to_string(::getpid()));
  fs::create_directories(dir, ec);
  char name[32];
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::snprintf(name, sizeof name, "%06zu", i);
    writeInput((dir / name).string(), inputs[i]);
  }
  std::string hunt = dir.string();
  std::vector<std::string> args = {g_self, "--hunt", hunt};
  if (!g_regressions.empty()) args.insert(args.end(), {"--regressions", g_regressions});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stderr);
  int status = -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::execv(g_self.c_str(), argv.data());
    std::_Exit(127);
  }
  if (child > 0) ::waitpid(child, &status, 0);
  fs::remove_all(dir, ec);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
    std::fprintf(stderr, "%s: leak: the replay saved the input that made it\n", g_name.c_str());
    std::_Exit(1);
  }
  // Memory a server thread held only in flight looks leaked to a check between inputs; a leak
  // that needs several inputs together stays leaked, and the check at the process's exit
  // reports it.
  std::fprintf(stderr, "%s: no single input of them leaks on its own; going on\n",
               g_name.c_str());
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::size_t max_len, std::vector<std::string> tokens)
      : rng_(seed), max_len_(max_len), tokens_(std::move(tokens)) {}

  std::string Mutate(const std::vector<std::string>& pool) {
    std::string s = pool.empty() ? std::string() : pool[below(pool.size())];
    int steps = 1 + static_cast<int>(below(6));
    for (int i = 0; i < steps; ++i) step(s, pool);
    if (s.size() > max_len_) s.resize(max_len_);
    return s;
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
  char randomByte() {
    static constexpr char kInteresting[] = {0,   1,   0x7f, '\x80', '\xff', '\r', '\n', ' ',
                                            '"', ':', '=',  '\\',   '/',    '0',  '9',  'A'};
    return below(2) ? static_cast<char>(rng_()) : kInteresting[below(sizeof kInteresting)];
  }
  std::string number() {
    static const char* kNumbers[] = {"0",
                                     "-1",
                                     "1",
                                     "127",
                                     "128",
                                     "255",
                                     "256",
                                     "32767",
                                     "65535",
                                     "65536",
                                     "2147483647",
                                     "2147483648",
                                     "4294967295",
                                     "4294967296",
                                     "-0",
                                     "1e999",
                                     "0.5",
                                     "9223372036854775807",
                                     "9223372036854775808",
                                     "18446744073709551616",
                                     "99999999999999999999999999"};
    return kNumbers[below(std::size(kNumbers))];
  }
  std::string binaryNumber() {
    static const std::uint64_t kValues[] = {0,          1,          0x7f,       0x80,       0xff,
                                            0x100,      0x7fff,     0x8000,     0xffff,     0x10000,
                                            0x7fffffff, 0x80000000, 0xffffffff, ~0ull >> 1, ~0ull};
    std::uint64_t v = kValues[below(std::size(kValues))];
    std::size_t width = std::size_t(1) << below(4);
    std::string out(width, '\0');
    bool big = below(2);
    for (std::size_t i = 0; i < width; ++i) {
      out[big ? width - 1 - i : i] = static_cast<char>(v >> (8 * i));
    }
    return out;
  }
  void insert(std::string& s, const std::string& what) { s.insert(below(s.size() + 1), what); }
  void overwrite(std::string& s, const std::string& what) {
    if (s.size() < what.size()) {
      insert(s, what);
      return;
    }
    s.replace(below(s.size() - what.size() + 1), what.size(), what);
  }

  void step(std::string& s, const std::vector<std::string>& pool) {
    switch (below(15)) {
      case 13:
      case 14: {
        std::string v;
        if (fromComparisons(rng_, s, &v) && !v.empty()) below(2) ? insert(s, v) : overwrite(s, v);
        break;
      }
      case 0:
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:
        if (!s.empty()) s[below(s.size())] = randomByte();
        break;
      case 2: {
        std::string bytes(1 + below(8), '\0');
        for (auto& c : bytes) c = randomByte();
        insert(s, bytes);
        break;
      }
      case 3:
        if (!s.empty()) {
          auto at = below(s.size());
          s.erase(at, 1 + below(std::min<std::size_t>(s.size() - at, 64)));
        }
        break;
      case 4:
        if (!s.empty()) {
          auto at = below(s.size());
          auto len = 1 + below(std::min<std::size_t>(s.size() - at, 128));
          std::string piece = s.substr(at, len);
          int times = 1 + static_cast<int>(below(4));
          for (int i = 0; i < times; ++i) insert(s, piece);
        }
        break;
      case 5:
        overwrite(s, binaryNumber());
        break;
      case 6:
      case 7:
        if (!tokens_.empty()) {
          const auto& t = tokens_[below(tokens_.size())];
          below(2) ? insert(s, t) : overwrite(s, t);
        }
        break;
      case 8:
        numberTweak(s);
        break;
      case 9:
        if (!pool.empty()) {
          const auto& other = pool[below(pool.size())];
          if (!other.empty()) {
            auto at = below(other.size());
            std::string piece = other.substr(at, 1 + below(other.size() - at));
            below(2) ? insert(s, piece) : overwrite(s, piece);
          }
        }
        break;
      case 10:
        if (!s.empty()) s.resize(below(s.size()));
        break;
      case 11:
        if (s.size() > 1) {
          auto a = below(s.size()), b = below(s.size());
          std::swap(s[a], s[b]);
        }
        break;
      default:
        if (!s.empty()) {
          // A run of one byte: long lines, deep nesting, many repeats.
          std::size_t len = std::size_t(1) << (4 + below(9));
          insert(s, std::string(len, s[below(s.size())]));
        }
        break;
    }
  }

  // A decimal number of the text replaced by one at a boundary.
  void numberTweak(std::string& s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (std::isdigit(static_cast<unsigned char>(s[i])) &&
          (i == 0 || !std::isdigit(static_cast<unsigned char>(s[i - 1])))) {
        starts.push_back(i);
      }
    }
    if (starts.empty()) {
      insert(s, number());
      return;
    }
    auto at = starts[below(starts.size())];
    auto end = at;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
    s.replace(at, end - at, number());
  }

  std::mt19937_64 rng_;
  std::size_t max_len_;
  std::vector<std::string> tokens_;
};

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: %s needs a value\n", g_name.c_str(), a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seconds") {
      o->seconds = std::stod(value());
    } else if (a == "--timeout-ms") {
      o->timeout_ms = std::stoi(value());
    } else if (a == "--max-len") {
      o->max_len = std::stoul(value());
    } else if (a == "--rss-mb") {
      o->rss_mb = std::stoul(value());
    } else if (a == "--seed") {
      o->seed = std::stoull(value());
    } else if (a == "--corpus") {
      o->corpus.push_back(value());
    } else if (a == "--regressions") {
      o->regressions = value();
    } else if (a == "--work") {
      o->work = value();
    } else if (a == "--hunt") {
      o->hunt = value();
    } else if (a.starts_with("--")) {
      std::fprintf(stderr, "%s: unknown option %s\n", g_name.c_str(), a.c_str());
      return false;
    } else {
      o->files.push_back(a);
    }
  }
  return true;
}

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  thread_local std::uintptr_t prev = 0;
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  auto& cell = g_map[(pc ^ prev) & (kMapSize - 1)];
  cell = static_cast<std::uint8_t>(cell + (cell != 255));
  prev = pc >> 1;
  __atomic_store_n(&g_instrumented, true, __ATOMIC_RELAXED);
}

#define KV_FUZZ_HOOK extern "C" __attribute__((no_sanitize("address", "undefined"))) void
KV_FUZZ_HOOK __sanitizer_cov_trace_cmp1(std::uint8_t a, std::uint8_t b) {
  noteValues(a, b, 1);
  noteValues(b, a, 1);
}
KV_FUZZ_HOOK __sanitizer_cov_trace_cmp2(std::uint16_t a, std::uint16_t b) {
  noteValues(a, b, 2);
  noteValues(b, a, 2);
}
KV_FUZZ_HOOK __sanitizer_cov_trace_cmp4(std::uint32_t a, std::uint32_t b) {
  noteValues(a, b, 4);
  noteValues(b, a, 4);
}
KV_FUZZ_HOOK __sanitizer_cov_trace_cmp8(std::uint64_t a, std::uint64_t b) {
  noteValues(a, b, 8);
  noteValues(b, a, 8);
}
// The compiler passes the constant first.
KV_FUZZ_HOOK __sanitizer_cov_trace_const_cmp1(std::uint8_t c, std::uint8_t v) {
  noteValues(v, c, 1);
}
KV_FUZZ_HOOK __sanitizer_cov_trace_const_cmp2(std::uint16_t c, std::uint16_t v) {
  noteValues(v, c, 2);
}
KV_FUZZ_HOOK __sanitizer_cov_trace_const_cmp4(std::uint32_t c, std::uint32_t v) {
  noteValues(v, c, 4);
}
KV_FUZZ_HOOK __sanitizer_cov_trace_const_cmp8(std::uint64_t c, std::uint64_t v) {
  noteValues(v, c, 8);
}
KV_FUZZ_HOOK __sanitizer_cov_trace_cmpf(float, float) {}
KV_FUZZ_HOOK __sanitizer_cov_trace_cmpd(double, double) {}
// cases[0] is the number of cases, cases[1] the operand's width in bits, then the cases.
KV_FUZZ_HOOK __sanitizer_cov_trace_switch(std::uint64_t v, std::uint64_t* cases) {
  auto width = static_cast<std::uint8_t>(cases[1] / 8);
  for (std::uint64_t i = 0; i < cases[0] && i < 64; ++i) noteValues(v, cases[2 + i], width);
}

#if KV_FUZZ_SANITIZED
// The sanitizer's interceptors call these on every comparison of memory and strings.
KV_FUZZ_HOOK __sanitizer_weak_hook_memcmp(void*, const void* s1, const void* s2, std::size_t n,
                                          int result) {
  if (result != 0) noteTexts(s1, s2, n);
}
KV_FUZZ_HOOK __sanitizer_weak_hook_strncmp(void*, const char* s1, const char* s2, std::size_t n,
                                           int result) {
  if (result != 0) noteTexts(s1, s2, std::min(strnlen(s1, n), strnlen(s2, n)));
}
KV_FUZZ_HOOK __sanitizer_weak_hook_strcmp(void*, const char* s1, const char* s2, int result) {
  if (result != 0) noteTexts(s1, s2, std::min(strnlen(s1, 32), strnlen(s2, 32)));
}
#endif

namespace kv::fuzz {

void Fail(std::string_view what) {
  std::fprintf(stderr, "%s: %.*s\n", g_name.c_str(), static_cast<int>(what.size()), what.data());
  finding("crash");
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail("cannot write " + path);
}

Scratch::Scratch(std::string_view name) {
  std::random_device rd;
  path_ = (fs::temp_directory_path() /
           ("kv-fuzz-" + std::string(name) + "-" + std::to_string(rd()) + std::to_string(rd())))
              .string();
  fs::create_directories(path_);
}

Scratch::~Scratch() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

const std::string& Scratch::Fresh() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  fs::create_directories(path_, ec);
  if (ec) Fail("cannot create " + path_);
  return path_;
}

}  // namespace kv::fuzz

namespace {

// Replays the inputs of a leak hunt, a leak check after each: the first that leaks is saved.
int hunt(const std::string& dir) {
  g_hunting = true;
  std::vector<Saved> inputs;
  collect(dir, &inputs);
  for (auto& in : inputs) {
    runOne(in.bytes);
    leakCheck(true);
  }
  std::fflush(stderr);
  std::_Exit(3);  // none leaked alone; the exit's own check would blame no input
}

// Drops the files of the work folder that the replay found nothing new in, so that it holds
// only inputs that add coverage and stays small.
void pruneWork(const std::vector<Saved>& replayed, const std::vector<bool>& useful) {
  std::error_code ec;
  for (std::size_t i = 0; i < replayed.size(); ++i) {
    if (!useful[i]) fs::remove(replayed[i].path, ec);
  }
}

void keepInWork(const std::string& work, const std::string& input) {
  if (work.empty()) return;
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(fnv(input)));
  std::string tmp = (fs::path(work) / (std::string(".") + name)).string();
  writeInput(tmp, input);
  std::error_code ec;
  fs::rename(tmp, fs::path(work) / name, ec);
}

}  // namespace

int main(int argc, char** argv) {
  g_name = fs::path(argv[0]).filename().string();
  g_self = fs::read_symlink("/proc/self/exe").string();
  Options o;
  if (!parse(argc, argv, &o)) return 2;
  g_regressions = o.regressions;
  g_limit_bytes = static_cast<std::int64_t>(o.rss_mb) << 20;
  std::set_terminate(onTerminate);
#if KV_FUZZ_SANITIZED
  __sanitizer_set_death_callback(onDeath);
  // GCC links UBSan as a library of its own, with its own copy of the callback: an undefined
  // behaviour report would otherwise end the run without saving the input.
  if (void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD)) {
    using SetCallback = void (*)(void (*)());
    if (auto set = reinterpret_cast<SetCallback>(dlsym(ubsan, "__sanitizer_set_death_callback"));
        set != nullptr && set != &__sanitizer_set_death_callback) {
      set(onDeath);
    }
  }
  __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook);
#endif
  std::jthread dog(watchdog, o.timeout_ms);
  if (!o.hunt.empty()) return hunt(o.hunt);

  std::vector<Saved> saved;
  if (!o.regressions.empty()) collect(o.regressions, &saved);
  for (auto& c : o.corpus) collect(c, &saved);
  for (auto& f : o.files) collect(f, &saved);
  // The work folder's inputs are not findings of their own: one that fails now is saved to the
  // regressions like a mutated one.
  std::vector<Saved> work;
  if (!o.work.empty()) {
    std::error_code ec;
    fs::create_directories(o.work, ec);
    collect(o.work, &work);
  }

  auto start = Clock::now();
  for (auto& in : saved) runOne(in.bytes, &in.path);
  std::size_t replayed = saved.size();
  std::vector<std::string> pool;
  for (auto& in : saved) pool.push_back(std::move(in.bytes));
  std::vector<bool> useful(work.size());
  for (std::size_t i = 0; i < work.size(); ++i) {
    useful[i] = runOne(work[i].bytes);
    if (useful[i]) pool.push_back(work[i].bytes);
  }
  pruneWork(work, useful);

  std::uint64_t runs = 0;
  if (o.seconds > 0) {
    std::uint64_t seed = o.seed ? o.seed : std::random_device{}();
    std::fprintf(stderr, "%s: seed %llu, %zu inputs to start from\n", g_name.c_str(),
                 static_cast<unsigned long long>(seed), pool.size());
    Mutator m(seed, o.max_len, kv::fuzz::Tokens());
    auto deadline = start + std::chrono::duration<double>(o.seconds);
    auto next_report = Clock::now() + std::chrono::seconds(60);
    std::string input;
    while (Clock::now() < deadline) {
      input = m.Mutate(pool);
      if (runOne(input) && pool.size() < kMaxPool) {
        pool.push_back(input);
        keepInWork(o.work, input);
      }
      ++runs;
      if (Clock::now() >= next_report) {
        next_report += std::chrono::seconds(60);
        std::fprintf(stderr, "%s: %llu runs, %zu edges, %zu inputs\n", g_name.c_str(),
                     static_cast<unsigned long long>(runs), edgesSeen(), pool.size());
      }
    }
  }
  leakCheck(true);
  // The leak check at the process's exit covers what no input could be blamed for: it runs
  // once the targets' servers have stopped and their threads have ended.
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::string coverage = g_instrumented ? std::to_string(edgesSeen()) + " edges, " +
                                              std::to_string(pool.size()) + " inputs kept"
                                        : "no coverage (decoder not instrumented)";
  std::string from_work =
      o.work.empty() ? "" : ", " + std::to_string(work.size()) + " work inputs replayed";
  std::fprintf(stderr,
               "%s: no finding: %zu saved inputs replayed%s, %llu mutated inputs in %.0f s, %s\n",
               g_name.c_str(), replayed, from_work.c_str(), static_cast<unsigned long long>(runs),
               took, coverage.c_str());
  return 0;
}
