// What every fuzz target provides and may use. A target is one function that takes a byte
// buffer and feeds it to a decoder; the driver (driver.cpp) replays saved inputs through it
// and mutates them for a bounded time. A target must not keep state between inputs that
// changes what a later input does, so that a saved input reproduces its finding alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace kv::fuzz {

// Tokens the mutator inserts besides random bytes: the keywords and separators a decoder
// looks for, which random bytes rarely spell. A target defines this with KV_FUZZ_TOKENS.
std::vector<std::string> Tokens();

// Reads a fuzz input piece by piece: a target that needs several values (a mode, a chunk size,
// two documents) takes them from the front and the rest is the payload.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}
  // One byte, 0 once the input is used up.
  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  // The text up to the next `separator` (or all of it), which is dropped.
  std::string_view Until(std::string_view separator) {
    auto at = rest_.find(separator);
    auto out = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + separator.size());
    return out;
  }
  std::string_view Rest() const { return rest_; }
  bool Empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The separator of targets that take several documents from one input.
inline constexpr std::string_view kSplit = "\n@@\n";

// A folder of its own for this process's target, emptied before each input by Fresh().
class Scratch {
 public:
  explicit Scratch(std::string_view name);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // The folder, now empty.
  const std::string& Fresh();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Writes `bytes` to `path` (created or truncated); aborts the run when it cannot.
void WriteFile(const std::string& path, std::string_view bytes);

// Ends the run as a finding: a property the decoder promises does not hold for this input.
[[noreturn]] void Fail(std::string_view what);

}  // namespace kv::fuzz

#define KV_FUZZ_TOKENS(...) \
  std::vector<std::string> kv::fuzz::Tokens() { return {__VA_ARGS__}; }
