// The mutation driver every fuzz target links. It replays the saved inputs (seed corpus and
// earlier findings) and then, for a bounded time, feeds mutated copies of them to the target.
// A crash or sanitizer report, an input that runs longer than the time limit, one that holds
// more memory than the memory limit, and a leak end the run with status 1 and leave the input
// in the regressions folder, from where every later run replays it first.
//
//   <target> [--seconds N] [--timeout-ms N] [--max-len N] [--rss-mb N] [--seed N]
//            [--corpus DIR]... [--regressions DIR] [FILE]...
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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
std::atomic<bool> g_instrumented{false};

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

int leakChecks = 0;
constexpr int kMaxLeakChecks = 200;
constexpr std::size_t kMaxPool = 20000;
bool g_leak_check_each = true;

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
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  g_started_ns = 0;
#if KV_FUZZ_SANITIZED
  g_counting = false;
  // More allocations than releases may be a leak: ask the leak checker, a limited number of
  // times (caches filled once cost a few checks at the start).
  if (g_leak_check_each && g_mallocs.load() > g_frees.load() && leakChecks < kMaxLeakChecks) {
    ++leakChecks;
    if (__lsan_do_recoverable_leak_check() != 0) finding("leak");
  }
#endif
  g_current = nullptr;
  return newCoverage();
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
    switch (below(13)) {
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
  g_instrumented.store(true, std::memory_order_relaxed);
}

namespace kv::fuzz {

void LeakCheckAtExitOnly() { g_leak_check_each = false; }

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

int main(int argc, char** argv) {
  g_name = fs::path(argv[0]).filename().string();
  Options o;
  if (!parse(argc, argv, &o)) return 2;
  g_regressions = o.regressions;
  g_limit_bytes = static_cast<std::int64_t>(o.rss_mb) << 20;
#if KV_FUZZ_SANITIZED
  __sanitizer_set_death_callback(onDeath);
  __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook);
#endif
  std::jthread dog(watchdog, o.timeout_ms);

  std::vector<Saved> saved;
  if (!o.regressions.empty()) collect(o.regressions, &saved);
  for (auto& c : o.corpus) collect(c, &saved);
  for (auto& f : o.files) collect(f, &saved);

  auto start = Clock::now();
  for (auto& in : saved) runOne(in.bytes, &in.path);
  std::size_t replayed = saved.size();
  std::vector<std::string> pool;
  for (auto& in : saved) pool.push_back(std::move(in.bytes));

  std::uint64_t runs = 0;
  if (o.seconds > 0) {
    std::uint64_t seed = o.seed ? o.seed : std::random_device{}();
    std::fprintf(stderr, "%s: seed %llu, %zu inputs to start from\n", g_name.c_str(),
                 static_cast<unsigned long long>(seed), pool.size());
    Mutator m(seed, o.max_len, kv::fuzz::Tokens());
    auto deadline = start + std::chrono::duration<double>(o.seconds);
    auto next_report = Clock::now() + std::chrono::seconds(60);
    std::string input;
    std::size_t found = 0;
    while (Clock::now() < deadline) {
      input = m.Mutate(pool);
      if (runOne(input) && pool.size() < kMaxPool) {
        pool.push_back(input);
        ++found;
      }
      ++runs;
      if (Clock::now() >= next_report) {
        next_report += std::chrono::seconds(60);
        std::fprintf(stderr, "%s: %llu runs, %zu edges, %zu inputs\n", g_name.c_str(),
                     static_cast<unsigned long long>(runs), edgesSeen(), pool.size());
      }
    }
  }
  // The leak check at the process's exit covers what no input could be blamed for: it runs
  // once the targets' servers have stopped and their threads have ended.
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::string coverage = g_instrumented ? std::to_string(edgesSeen()) + " edges, " +
                                              std::to_string(pool.size()) + " inputs kept"
                                        : "no coverage (decoder not instrumented)";
  std::fprintf(
      stderr, "%s: no finding: %zu saved inputs replayed, %llu mutated inputs in %.0f s, %s\n",
      g_name.c_str(), replayed, static_cast<unsigned long long>(runs), took, coverage.c_str());
  return 0;
}
