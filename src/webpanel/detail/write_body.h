// The body of a file save ({"path": ..., "content": ...}) decoded while it arrives, so that the
// file's text goes to its staging file piece by piece and is never held whole, neither as the
// raw body nor as a decoded string. Keys are matched without regard to letter case and the last
// value of a key wins, as for every lenient body (one that is no text reads as empty); values of
// other keys are skipped. A body that is not such an object reads as one with empty fields. Not
// thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv::webpanel::detail {

class WriteBodyDecoder {
 public:
  // Receive the content: `begin` when a "content" text starts (what came before it is dropped),
  // then its decoded bytes in order.
  struct ContentSink {
    std::function<Status()> begin;
    std::function<Status(std::string_view)> write;
  };

  explicit WriteBodyDecoder(ContentSink sink) : sink_(std::move(sink)) {}

  // The next bytes of the body. A sink failure is returned (and ends the decoding); a body that
  // turns out malformed is not an error here: see Malformed.
  Status Feed(std::string_view bytes);
  // The body ended; an incomplete object counts as malformed.
  Status Finish();

  bool Malformed() const { return state_ == State::kBad; }
  // Whether a "content" text came (Malformed aside).
  bool HasContent() const { return has_content_; }
  // The last "path" text; "" when none, or when the body is malformed.
  std::string Path() const { return Malformed() ? std::string() : path_; }

 private:
  enum class State {
    kStart,       // before the object
    kKeyOrEnd,    // after "{"
    kKey,         // after ","
    kColon,
    kValue,
    kAfterValue,  // "," or "}"
    kDone,        // only blanks may follow
    kBad,
  };
  // Where the text being decoded goes.
  enum class Into { kNone, kKey, kPath, kContent };

  Status byte(char c);
  Status stringByte(char c);
  Status emit(std::string_view bytes);
  Status emitCodePoint(std::uint32_t cp);
  Status flush();
  bool scalarEnd();
  Status valueDone();
  void bad() { state_ = State::kBad; }

  ContentSink sink_;
  State state_ = State::kStart;
  bool in_string_ = false;
  Into into_ = Into::kNone;
  int escape_ = 0;         // 0: none; 1: after "\"; 2..5: hex digits of \u read so far + 1
  std::uint32_t hex_ = 0;  // the \u digits
  std::uint32_t high_ = 0; // a high surrogate waiting for its low half
  bool want_low_ = false;  // a high surrogate was read: "\u" of the low half must follow
  std::string key_;
  std::string path_;
  std::string pending_path_;
  std::string chunk_;      // decoded content not yet handed to the sink
  std::string scalar_;     // a number or literal being read
  std::vector<char> nest_; // open brackets of a skipped value
  bool skipping_ = false;  // inside a skipped object or array
  bool has_content_ = false;
};

}  // namespace kv::webpanel::detail
